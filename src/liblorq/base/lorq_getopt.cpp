// Command-line option parser shared by the programs.
//
// Long options ("--name") and one-letter short options ("-x") come from one
// table; an option takes at most one argument, always the next word.  Parsing
// stops at the first word that is not an option, or after the word "--".

#include "lorq/lorq_getopt.h"

#include <cstring>

#include "lorq/lorq_debug.h"

int lorq_optind = 0;
int lorq_opterr = 1;
char *lorq_optarg = nullptr;

namespace {

// The first row named exactly `name`, or null.  A negative id or a null name
// ends the table.
const lorq_opt_t *lorq_optlookup(const lorq_opt_t *opts, const char *name) {
  for (const lorq_opt_t *opt = opts; opt->id >= 0 && opt->name; ++opt) {
    if (!std::strcmp(opt->name, name)) return opt;
  }
  return nullptr;
}

}  // namespace

int lorq_getopt(int argc, char **argv, const lorq_opt_t *opts) {
  if (!lorq_optind) lorq_optind = (argc > 1) ? 1 : argc;
  if (lorq_optind < 0 || lorq_optind >= argc) return -1;

  char *word = argv[lorq_optind];
  if (!word || word[0] != '-') return -1;
  ++lorq_optind;

  const lorq_opt_t *opt;
  if (word[1] == '-') {
    if (word[2] == '\0') return -1;  // "--" ends the options
    opt = lorq_optlookup(opts, &word[2]);
    if (!opt) {
      if (lorq_opterr) lorq_eprintf("error: unknown long option %s\n", word);
      return '?';
    }
  } else {
    // Exactly one letter after the dash; "-" alone and clusters are refused.
    opt = (word[1] != '\0' && word[2] == '\0') ? lorq_optlookup(opts, &word[1]) : nullptr;
    if (!opt) {
      if (lorq_opterr) lorq_eprintf("error: unknown short option %s\n", word);
      return '?';
    }
  }

  if (!(opt->flags & LORQ_OPT_HASARG)) {
    lorq_optarg = nullptr;
    return opt->id;
  }
  if (lorq_optind >= argc) {
    if (lorq_opterr) lorq_eprintf("error: missing argument for option %s\n", word);
    return '?';
  }
  lorq_optarg = argv[lorq_optind++];
  return opt->id;
}
