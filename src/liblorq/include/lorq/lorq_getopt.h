// Command-line option parser shared by the programs.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

#define LORQ_OPT_HASARG 0x01

typedef struct lorq_opt_t {
  int id;
  const char *name;
  int flags;
} lorq_opt_t;

LORQ_API extern int lorq_optind;
LORQ_API extern int lorq_opterr;
LORQ_API extern char *lorq_optarg;

// Returns the id of the next option, -1 when the options end, or '?' (63)
// for an erroneous word.
LORQ_API int lorq_getopt(int argc, char **argv, const lorq_opt_t *opts);

LORQ_END_DECLS
