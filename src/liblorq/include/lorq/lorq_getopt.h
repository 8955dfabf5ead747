// Command-line option parser shared by the programs.
#pragma once

#define LORQ_OPT_HASARG 0x01

struct lorq_opt_t {
  int id;
  const char *name;
  int flags;
};

extern int lorq_optind;
extern int lorq_opterr;
extern char *lorq_optarg;

// Returns the id of the next option, -1 when the options end, or '?' (63)
// for an erroneous word.
int lorq_getopt(int argc, char **argv, const lorq_opt_t *opts);
