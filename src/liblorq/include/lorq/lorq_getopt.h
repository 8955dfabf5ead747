/// @file
/// Command-line option parser shared by the programs.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// Flag of a #lorq_opt_t: the option takes an argument, the next word.
#define LORQ_OPT_HASARG 0x01

/// One row of an option table; a row with a negative `id` or a null `name`
/// ends the table.
typedef struct lorq_opt_t {
  int id;            ///< Returned by lorq_getopt() for this option (0 or more).
  const char *name;  ///< Long name without "--", or one letter for "-x".
  int flags;         ///< #LORQ_OPT_HASARG or 0.
} lorq_opt_t;

/// Index in `argv` of the next word to parse; 0 (the initial value) starts
/// at word 1.  Set it to 0 to parse another command line.
LORQ_API extern int lorq_optind;
/// Non-zero (the default) to print a message for each erroneous word.
LORQ_API extern int lorq_opterr;
/// Argument of the option last returned, or null if it takes none.
LORQ_API extern char *lorq_optarg;

/// Parses the next word of `argv` as an option of `opts`: "--name" or a
/// single "-x", with its argument in the following word if it takes one.
/// Returns the option's id; -1 when the options end (a word not starting
/// with "-", the word "--", which is consumed, or the end of `argv`); or '?'
/// (63) for an unknown option or a missing argument, after a message if
/// #lorq_opterr is set.
LORQ_API int lorq_getopt(int argc, char **argv, const lorq_opt_t *opts);

LORQ_END_DECLS
