// lorq: the transcoder.  Reads one image in any registered format, optionally
// keeps a single component or converts it to sRGB, and writes it in the
// chosen format.  Option texts are handed through to the decoder and encoder.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_getopt.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_opts.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"
#include "lorq/lorq_task.h"
#include "lorq/lorq_tmr.h"
#include "lorq/lorq_tvp.h"
#include "lorq/lorq_version.h"
#include "lorq/lorq_string.h"
#include "lorq_addopt.h"
#include "lorq_input.h"
#include "lorq_outfile.h"

#ifndef LORQ_VERSION_STRING
// A build may define LORQ_VERSION_STRING itself; otherwise LORQ_VERSION serves, both in the banner
// of cmdinfo and for --version.
#define LORQ_VERSION_STRING LORQ_VERSION
#endif

namespace {

// The longest option text in characters, without its terminator: the buffers of cmdopts_t are one
// byte larger, and addoptitem passes this as the limit.
constexpr size_t OPTSMAX = 4096;

enum {
  OPT_HELP,
  OPT_VERBOSE,
  OPT_INFILE,
  OPT_INFMT,
  OPT_INOPT,
  OPT_OUTFILE,
  OPT_OUTFMT,
  OPT_OUTOPT,
  OPT_VERSION,
  OPT_DEBUG,
  OPT_CMPTNO,
  OPT_SRGB,
  OPT_MAXSAMPLES,
};

// The long and the short name of an option share one identifier, so cmdopts_parse needs a single
// case for both. The entry of -1 closes the table. A new option also needs its identifier above,
// its case in cmdopts_parse and its lines in helpinfo.
const lorq_opt_t cmdoptions[] = {
    {OPT_HELP, "help", 0},
    {OPT_VERBOSE, "verbose", 0},
    {OPT_INFILE, "input", LORQ_OPT_HASARG},
    {OPT_INFILE, "f", LORQ_OPT_HASARG},
    {OPT_INFMT, "input-format", LORQ_OPT_HASARG},
    {OPT_INFMT, "t", LORQ_OPT_HASARG},
    {OPT_INOPT, "input-option", LORQ_OPT_HASARG},
    {OPT_INOPT, "o", LORQ_OPT_HASARG},
    {OPT_OUTFILE, "output", LORQ_OPT_HASARG},
    {OPT_OUTFILE, "F", LORQ_OPT_HASARG},
    {OPT_OUTFMT, "output-format", LORQ_OPT_HASARG},
    {OPT_OUTFMT, "T", LORQ_OPT_HASARG},
    {OPT_OUTOPT, "output-option", LORQ_OPT_HASARG},
    {OPT_OUTOPT, "O", LORQ_OPT_HASARG},
    {OPT_VERSION, "version", 0},
    {OPT_DEBUG, "debug-level", LORQ_OPT_HASARG},
    {OPT_CMPTNO, "cmptno", LORQ_OPT_HASARG},
    {OPT_SRGB, "force-srgb", 0},
    {OPT_SRGB, "S", 0},
    {OPT_MAXSAMPLES, "max-samples", LORQ_OPT_HASARG},
    {-1, nullptr, 0},
};

// The parsed command line. The file names are pointers taken from lorq_optarg and are not owned.
// inopts and outopts are null or point into the buffers of the same struct, so a copy made by
// value would still refer to the texts of the first one.
struct cmdopts_t {
  char *infile;
  // -1 leaves the format to be detected from the stream in main.
  int infmt;
  char *inopts;
  char inoptsbuf[OPTSMAX + 1];
  char *outfile;
  // -1 until an option or the output file's name settles it; cmdopts_parse returns it negative
  // only when version is set.
  int outfmt;
  char *outopts;
  char outoptsbuf[OPTSMAX + 1];
  int verbose;
  int debug;
  int version;
  // The one component to keep, counted from 0; -1 keeps them all.
  int cmptno;
  int srgb;
};

// Replaced in main by the last part of argv[0]; it then points into argv and must not be freed.
const char *cmdname = "lorq";

// Declared ahead because readint and addoptitem call it. As it does not return, readint reaches
// its own return only with v set.
[[noreturn]] void badusage();

// The argument of a numeric option, a whole decimal integer within
// [lo, hi]; anything else ends the program with a message.
long long readint(const char *opt, const char *s, long long lo, long long hi) {
  long long v;
  if (lorq_strtoint(s, lo, hi, &v)) {
    lorq_eprintf("error: invalid value for option %s: %s\n", opt, s);
    badusage();
  }
  return v;
}

// Adds an item to an option text; one that does not fit ends the program
// rather than being dropped.
void addoptitem(char *optstr, const char *s) {
  if (addopt(optstr, OPTSMAX, s)) {
    lorq_eprintf("error: option text too long (at most %zu characters)\n", OPTSMAX);
    badusage();
  }
}

// Compares names, so that no numeric id is fixed here. An id without a name, for which
// lorq_image_fmttostr gives null, counts as not JPEG-2000.
bool is_jpeg2000(int fmt) {
  const char *name = lorq_image_fmttostr(fmt);
  return name && (std::strcmp(name, "jpc") == 0 || std::strcmp(name, "jp2") == 0 || std::strcmp(name, "jph") == 0 ||
                  std::strcmp(name, "jhc") == 0);
}

void cmdinfo() {
  lorq_eprintf("Lorq Transcoder (Version %s).\n", LORQ_VERSION_STRING);
  // The text is passed as an argument and not as the format, so a percent sign added to it would
  // be printed as it stands.
  lorq_eprintf("%s\n",
               "Copyright (c) the liblorq authors.  All rights reserved.  This program\n"
               "is distributed in the hope that it will be useful, but WITHOUT ANY\n"
               "WARRANTY; see the licence that came with the software for details.");
  lorq_eprintf("%s\n",
               "News and documentation are on the project's home page.  Releases are\n"
               "announced on the lorq-announce mailing list, and questions are welcome\n"
               "on the lorq-discuss mailing list.  Please report problems through the\n"
               "project's issue tracker.");
}

// std::exit does not run the destructors of main's locals, so runstate_t releases nothing here.
// That is harmless while the callers all run within cmdopts_parse, before a stream is open; a call
// from later in main would skip outfile_abort.
[[noreturn]] void badusage() {
  lorq_eprintf("For more information on how to use this command, type:\n");
  lorq_eprintf("    %s --help\n", cmdname);
  std::exit(EXIT_FAILURE);
}

// cmdusage prints these in order and adds nothing, so each entry carries its own newline.
const char *const helpinfo[] = {
    "The following options are supported:\n",
    "    --help                  Print this help information and exit.\n",
    "    --version               Print version information and exit.\n",
    "    --verbose               Enable verbose mode.\n",
    "    --debug-level $lev      Set the debug level to $lev.\n",
    "    --input $file           Read the input image from the file named $file\n",
    "                            instead of standard input.\n",
    "    --input-format $fmt     Specify the format of the input image as $fmt.\n",
    "                            (See below for the list of supported formats.)\n",
    "    --input-option $opt     Provide the option $opt to the decoder.\n",
    "    --output $file          Write the output image to the file named $file\n",
    "                            instead of standard output.\n",
    "    --output-format $fmt    Specify the format of the output image as $fmt.\n",
    "                            (See below for the list of supported formats.)\n",
    "    --output-option $opt    Provide the option $opt to the encoder.\n",
    "    --force-srgb            Force conversion to the sRGB color space.\n",
    "    --max-samples $n        Refuse input images of more than $n samples\n",
    "                            (all components; default 4294967296 and what\n",
    "                            free memory and temporary file space allow).\n",
    "Some of the above option names can be abbreviated as follows:\n",
    "    --input = -f, --input-format = -t, --input-option = -o,\n",
    "    --output = -F, --output-format = -T, --output-option = -O\n",
};

[[noreturn]] void cmdusage() {
  cmdinfo();
  lorq_eprintf("usage: %s [options]\n", cmdname);
  for (const char *line : helpinfo) lorq_eprintf("%s", line);
  lorq_eprintf("The following formats are supported:\n");
  // Counts up from 0 and stops at the first id without an entry, so a gap in the ids would hide
  // the formats after it.
  for (int id = 0;; ++id) {
    const lorq_image_fmtinfo_t *info = lorq_image_lookupfmtbyid(id);
    if (!info) break;
    lorq_eprintf("    %-5s    %s\n", info->name, info->desc);
  }
  std::exit(EXIT_FAILURE);
}

// One call is enough: the option texts lie inside the block, and the file names belong to someone
// else.
void cmdopts_destroy(cmdopts_t *cmdopts) { lorq_free(cmdopts); }

// Sets the defaults, applies the options in the order given, then settles the output format. A
// repeated file name or format replaces the earlier one, while option items add up in their
// buffer. Bad input ends the program here, so the caller gets a usable struct, which it releases
// with cmdopts_destroy.
cmdopts_t *cmdopts_parse(int argc, char **argv) {
  auto *cmdopts = static_cast<cmdopts_t *>(lorq_malloc(sizeof(cmdopts_t)));
  if (!cmdopts) {
    lorq_eprintf("error: insufficient memory\n");
    std::exit(EXIT_FAILURE);
  }
  cmdopts->infile = nullptr;
  cmdopts->infmt = -1;
  cmdopts->inopts = nullptr;
  // Setting the first byte is enough: the buffer then holds an empty text for addoptitem to
  // extend.
  cmdopts->inoptsbuf[0] = '\0';
  cmdopts->outfile = nullptr;
  cmdopts->outfmt = -1;
  cmdopts->outopts = nullptr;
  cmdopts->outoptsbuf[0] = '\0';
  cmdopts->verbose = 0;
  cmdopts->debug = 0;
  cmdopts->version = 0;
  cmdopts->cmptno = -1;
  cmdopts->srgb = 0;

  int c;
  // -1 means that no option is left, so no identifier may have that value. A result without a case
  // of its own ends in badusage.
  while ((c = lorq_getopt(argc, argv, cmdoptions)) != -1) {
    switch (c) {
      case OPT_HELP:
        // Does not return, so no break is needed.
        cmdusage();
      case OPT_VERBOSE:
        cmdopts->verbose = 1;
        break;
      case OPT_INFILE:
        cmdopts->infile = lorq_optarg;
        break;
      case OPT_INFMT:
        // An unknown name leaves the format to be detected.
        cmdopts->infmt = lorq_image_strtofmt(lorq_optarg);
        if (cmdopts->infmt < 0) lorq_eprintf("warning: ignoring invalid input format %s\n", lorq_optarg);
        break;
      case OPT_INOPT:
        addoptitem(cmdopts->inoptsbuf, lorq_optarg);
        // Set with the first item, so that without options the decoder is given null rather than
        // an empty text.
        cmdopts->inopts = cmdopts->inoptsbuf;
        break;
      case OPT_OUTFILE:
        cmdopts->outfile = lorq_optarg;
        break;
      case OPT_OUTFMT:
        // Unlike an unknown input format, this is fatal: there is no data from which to detect
        // what the user wanted.
        cmdopts->outfmt = lorq_image_strtofmt(lorq_optarg);
        if (cmdopts->outfmt < 0) {
          lorq_eprintf("error: invalid output format %s\n", lorq_optarg);
          badusage();
        }
        break;
      case OPT_OUTOPT:
        addoptitem(cmdopts->outoptsbuf, lorq_optarg);
        cmdopts->outopts = cmdopts->outoptsbuf;
        break;
      case OPT_VERSION:
        cmdopts->version = 1;
        break;
      case OPT_DEBUG:
        // The bounds given to readint are those of int, so the cast loses nothing.
        cmdopts->debug = static_cast<int>(readint("debug-level", lorq_optarg, INT_MIN, INT_MAX));
        break;
      case OPT_CMPTNO:
        // The lower bound of 0 keeps a typed -1 from passing as the default that means every
        // component.
        cmdopts->cmptno = static_cast<int>(readint("cmptno", lorq_optarg, 0, INT_MAX));
        break;
      case OPT_MAXSAMPLES: {
        // Passed to the decoder as its option, which every format takes
        // (the first of each decoder's options), and checked by its range.
        const lorq_optinfo_t *limit = lorq_image_optinfo(0, 0, 0);
        // Called for its check alone: the value is dropped and the text itself goes on to the
        // decoder. Without a published range, 1 to LLONG_MAX applies.
        readint("max-samples", lorq_optarg, limit ? limit->lo : 1, limit ? limit->hi : LLONG_MAX);
        // The prefix takes 11 characters, and the largest long long 19 digits, so with the
        // terminator 31 of the 64 bytes are used for a number written without leading zeros.
        char item[64];
        std::snprintf(item, sizeof item, "maxsamples=%s", lorq_optarg);
        addoptitem(cmdopts->inoptsbuf, item);
        cmdopts->inopts = cmdopts->inoptsbuf;
        break;
      }
      case OPT_SRGB:
        cmdopts->srgb = 1;
        break;
      default:
        badusage();
    }
  }

  for (int i = lorq_optind; i < argc; ++i) {
    lorq_eprintf("warning: ignoring bogus command line argument %s\n", argv[i]);
  }

  // Returns before the output format is demanded, so that --version works alone; outfmt may still
  // be -1 here.
  if (cmdopts->version) return cmdopts;

  // An explicit format wins over the file name: "-F out.jp2 -T pgx" writes pgx, while "-F out.jp2"
  // alone takes the format from the name. If the name does not help either, the next check ends
  // the program.
  if (cmdopts->outfmt < 0 && cmdopts->outfile) {
    cmdopts->outfmt = lorq_image_fmtfromname(cmdopts->outfile);
    if (cmdopts->outfmt < 0) {
      lorq_eprintf("error: cannot guess image format from output file name\n");
    }
  }
  if (cmdopts->outfmt < 0) {
    lorq_eprintf("error: no output format specified\n");
    badusage();
  }
  return cmdopts;
}

// True when the encoder's option text asks for transcoding ("transcode").
bool wants_transcode(const char *outopts) {
  if (!outopts) return false;
  lorq_tvparser_t *tvp = lorq_tvparser_create(outopts);
  if (!tvp) return false;
  // The search stops at the first matching tag or when the parser has no further item. The tag
  // alone decides; its value is not looked at.
  bool found = false;
  while (!found && lorq_tvparser_next(tvp) == 0) found = std::strcmp(lorq_tvparser_gettag(tvp), "transcode") == 0;
  lorq_tvparser_destroy(tvp);
  return found;
}

// Re-codes a JPEG-2000 input block by block into the JPEG-2000 output
// (option transcode): no image is decoded. The exit status.
int run_transcode(const cmdopts_t *cmdopts, lorq_stream_t *in, lorq_stream_t *out, const char *outname) {
  // cmdopts->infmt must be settled by now, which is why main detects the format before it calls
  // this function.
  if (!is_jpeg2000(cmdopts->infmt) || !is_jpeg2000(cmdopts->outfmt)) {
    lorq_eprintf("error: option transcode needs JPEG-2000 input and output (jp2 or jpc)\n");
    return EXIT_FAILURE;
  }
  lorq_tmr_t tmr;
  lorq_tmr_start(&tmr);
  // Taken before the work starts, as the count against which say_if_out_of_memory judges a
  // failure.
  const unsigned long memfailures = lorq_allocfailures();
  if (lorq_image_transcode(in, cmdopts->inopts, out, cmdopts->outfmt, cmdopts->outopts)) {
    if (const char *why = stream_cause(out)) lorq_eprintf("error: cannot write %s: %s\n", outname, why);
    say_if_out_of_memory(memfailures);
    lorq_eprintf("error: cannot transcode image\n");
    return EXIT_FAILURE;
  }
  // Data may still sit in the stream's buffer. Flushing here lets a failed write be reported with
  // its cause while the stream is open; closing both streams is left to main.
  if (lorq_stream_flush(out)) {
    const char *why = stream_cause(out);
    lorq_eprintf("error: cannot write %s: %s\n", outname, why ? why : "write failed");
    return EXIT_FAILURE;
  }
  lorq_tmr_stop(&tmr);
  if (cmdopts->verbose) lorq_eprintf("transcoding time = %f\n", lorq_tmr_get(&tmr));
  return EXIT_SUCCESS;
}

// True when the named output file already exists as the very regular file
// the input is read from: opening the output would truncate the input
// before it is decoded.
bool output_is_input(const char *infile, const char *outfile) {
  if (!outfile) return false;
  struct stat outst, inst;
  // An output that does not exist yet cannot be the input, and one that is no regular file, such
  // as /dev/null, holds no data to lose.
  if (stat(outfile, &outst) != 0 || !S_ISREG(outst.st_mode)) return false;
  // Without a file name the input is descriptor 0, so a redirection such as "lorq -F a.jp2 <
  // a.jp2" is caught too.
  int r = infile ? stat(infile, &inst) : fstat(0, &inst);
  // Device and inode together identify a file, whatever the spelling of its path: "a.jp2" and
  // "./a.jp2" match, as do hard and symbolic links. An input that cannot be examined counts as
  // different.
  return r == 0 && outst.st_dev == inst.st_dev && outst.st_ino == inst.st_ino;
}

// What main holds; released on every return, so error paths need no
// clean-up code of their own.
struct runstate_t {
  cmdopts_t *cmdopts = nullptr;
  lorq_stream_t *in = nullptr;
  lorq_stream_t *out = nullptr;
  // Shared by outfile_open, outfile_commit and outfile_abort, so it has to live as long as the
  // output stream does.
  outfile_t outfile;
  lorq_image_t *image = nullptr;
  lorq_cmprof_t *outprof = nullptr;
  runstate_t() = default;
  // Two copies would release the same objects twice.
  runstate_t(const runstate_t &) = delete;
  runstate_t &operator=(const runstate_t &) = delete;
  // Skips what is null. Main must therefore clear a field as soon as it has closed, destroyed or
  // committed the object, or it would be released a second time here.
  ~runstate_t() {
    if (outprof) lorq_cmprof_destroy(outprof);
    if (image) lorq_image_destroy(image);
    // An output still open here belongs to a failed run: take it back.
    if (out) outfile_abort(&outfile, out);
    if (in) lorq_stream_close(in);
    if (cmdopts) cmdopts_destroy(cmdopts);
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0]) {
    // "/usr/bin/lorq" becomes "lorq"; a name without a slash is kept whole.
    const char *slash = std::strrchr(argv[0], '/');
    cmdname = slash ? slash + 1 : argv[0];
  }

  // Has to come before cmdopts_parse, which already looks formats up by name.
  if (lorq_init()) std::abort();

  runstate_t st;
  st.cmdopts = cmdopts_parse(argc, argv);
  if (!st.cmdopts) {
    lorq_eprintf("error: cannot parse command line\n");
    return EXIT_FAILURE;
  }
  cmdopts_t *cmdopts = st.cmdopts;

  if (cmdopts->version) {
    std::printf("%s\n", LORQ_VERSION_STRING);
    lorq_eprintf("liblorq %s\n", lorq_getversion());
    return finish_stdout();
  }

  lorq_setdbglevel(cmdopts->debug);

  if (cmdopts->verbose) cmdinfo();

  if (cmdopts->infile) {
    st.in = lorq_stream_fopen(cmdopts->infile, "rb");
    if (!st.in) {
      lorq_eprintf("error: cannot open input image file %s: %s\n", cmdopts->infile, std::strerror(errno));
      return EXIT_FAILURE;
    }
  } else {
    st.in = lorq_stream_fdopen(0, "rb");
    if (!st.in) {
      lorq_eprintf("error: cannot open standard input\n");
      return EXIT_FAILURE;
    }
  }

  // Has to stand before outfile_open, while the input's data is still intact.
  if (output_is_input(cmdopts->infile, cmdopts->outfile)) {
    lorq_eprintf("error: output image file %s is the input image file\n", cmdopts->outfile);
    return EXIT_FAILURE;
  }

  if (cmdopts->outfile) {
    st.out = outfile_open(&st.outfile, cmdopts->outfile);
    if (!st.out) {
      lorq_eprintf("error: cannot open output image file %s: %s\n", cmdopts->outfile, std::strerror(errno));
      return EXIT_FAILURE;
    }
  } else {
    st.out = lorq_stream_fdopen(1, "w+b");
    if (!st.out) {
      lorq_eprintf("error: cannot open standard output\n");
      return EXIT_FAILURE;
    }
  }

  // The names of the two sides in messages about reading and writing.
  char inname[PATH_MAX + 32], outname[PATH_MAX + 32];
  // The prefix has at most 18 characters, so the 32 spare bytes leave room for a path of PATH_MAX;
  // a longer one is cut. With standard input the format has no conversion, and the null file name
  // is an extra argument that snprintf ignores.
  std::snprintf(inname, sizeof inname, cmdopts->infile ? "input image file %s" : "standard input", cmdopts->infile);
  std::snprintf(outname, sizeof outname, cmdopts->outfile ? "output image file %s" : "standard output",
                cmdopts->outfile);

  // Checked before the format is detected, so that an unreadable input is reported with its cause
  // and not as an unknown format.
  if (const char *why = input_problem(st.in)) {
    lorq_eprintf("error: cannot read %s: %s\n", inname, why);
    return EXIT_FAILURE;
  }

  if (cmdopts->infmt < 0) {
    cmdopts->infmt = lorq_image_getfmt(st.in);
    if (cmdopts->infmt < 0) {
      lorq_eprintf("error: input image has unknown format\n");
      return EXIT_FAILURE;
    }
  }

  if (wants_transcode(cmdopts->outopts)) {
    // Both options work on a decoded image, and transcoding makes none.
    if (cmdopts->cmptno >= 0 || cmdopts->srgb) {
      lorq_eprintf("error: options cmptno and force-srgb cannot be used when transcoding\n");
      return EXIT_FAILURE;
    }
    if (run_transcode(cmdopts, st.in, st.out, outname) != EXIT_SUCCESS) return EXIT_FAILURE;
    lorq_stream_close(st.in);
    st.in = nullptr;
    const int closed = outfile_commit(&st.outfile, st.out);
    // Cleared whether or not the commit succeeded: the stream is gone either way, and the
    // destructor must not abort it.
    st.out = nullptr;
    if (closed) {
      // Saved at once, since the calls that print the message may change errno.
      const int e = errno;
      lorq_eprintf("error: cannot close output image file: %s\n", e ? std::strerror(e) : "close failed");
      return EXIT_FAILURE;
    }
    lorq_image_clearfmts();
    return EXIT_SUCCESS;
  }

  lorq_tmr_t dectmr;
  lorq_tmr_start(&dectmr);
  unsigned long memfailures = lorq_allocfailures();
  st.image = lorq_image_decode(st.in, cmdopts->infmt, cmdopts->inopts);
  if (!st.image) {
    if (const char *why = stream_cause(st.in)) lorq_eprintf("error: cannot read %s: %s\n", inname, why);
    say_if_out_of_memory(memfailures);
    lorq_eprintf("error: cannot load image data\n");
    return EXIT_FAILURE;
  }
  // The steps below rely on at least one component, such as the one that sets the type of
  // component 0.
  if (lorq_image_numcmpts(st.image) == 0) {
    lorq_eprintf("error: input image has no components\n");
    return EXIT_FAILURE;
  }
  lorq_tmr_stop(&dectmr);
  double dectime = lorq_tmr_get(&dectmr);

  // Keep only the requested component, as a grey image (an extracted
  // channel): a component of another colour space becomes generic grey,
  // and the profile of that space goes.  A number beyond the image keeps
  // every component.
  if (cmdopts->cmptno >= lorq_image_numcmpts(st.image)) {
    lorq_eprintf("warning: component %d does not exist (the image has %d components); keeping all components\n",
                 cmdopts->cmptno, lorq_image_numcmpts(st.image));
  } else if (cmdopts->cmptno >= 0) {
    // Runs from the last component down, because a deletion moves the later ones up. With 4
    // components and cmptno 1 it deletes 3, 2 and 0, and each number is still right when its turn
    // comes; the kept component ends as number 0.
    for (int i = lorq_image_numcmpts(st.image) - 1; i >= 0; --i) {
      if (i != cmdopts->cmptno) lorq_image_delcmpt(st.image, i);
    }
    lorq_image_setcmpttype(st.image, 0, LORQ_IMAGE_CT_GRAY_Y);
    // An image that is already grey keeps its own colour space and profile.
    if (lorq_clrspc_fam(lorq_image_clrspc(st.image)) != LORQ_CLRSPC_FAM_GRAY) {
      lorq_image_setclrspc(st.image, LORQ_CLRSPC_GENGRAY);
      lorq_image_setcmprof(st.image, nullptr);
    }
  }

  if (cmdopts->srgb) {
    // A progress note: only when the user asked for verbose or debug output.
    if (cmdopts->verbose || cmdopts->debug > 0) lorq_eprintf("forcing conversion to sRGB\n");
    st.outprof = lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB);
    if (!st.outprof) {
      lorq_eprintf("error: cannot create sRGB profile\n");
      return EXIT_FAILURE;
    }
    // Gives a new image and leaves the old one in st.image, so a failure here needs no clean-up
    // and the count of dropped components can still be taken from the original.
    lorq_image_t *newimage = lorq_image_chclrspc(st.image, st.outprof, 0);
    if (!newimage) {
      lorq_eprintf("error: cannot convert to sRGB\n");
      return EXIT_FAILURE;
    }
    // The conversion carries the colour channels only.
    const int dropped = lorq_image_numcmpts(st.image) - lorq_clrspc_numchans(lorq_image_clrspc(st.image));
    // An image of 4 components in a space of 3 channels drops 1. A space that reports no channels
    // gives no meaningful difference, so nothing is said.
    if (lorq_clrspc_numchans(lorq_image_clrspc(st.image)) > 0 && dropped > 0)
      lorq_eprintf("warning: the conversion to sRGB keeps the colour channels only: %d other component%s (opacity "
                   "or of no known type) left out\n",
                   dropped, dropped == 1 ? "" : "s");
    lorq_image_destroy(st.image);
    st.image = newimage;
    lorq_cmprof_destroy(st.outprof);
    st.outprof = nullptr;
  }

  // The formats of colour samples write the colour channels (some also
  // opacity): say so when components of no known type are left out.
  if (!lorq_clrspc_isunknown(lorq_image_clrspc(st.image))) {
    const char *fmt = lorq_image_fmttostr(cmdopts->outfmt);
    int unknown = 0;
    for (int i = 0; i < lorq_image_numcmpts(st.image); ++i)
      if (lorq_image_cmpttype(st.image, i) == LORQ_IMAGE_CT_UNKNOWN) ++unknown;
    // strcmp is non-zero for a different name, so the warning is given when the format is none of
    // the six listed.
    if (unknown && fmt && std::strcmp(fmt, "jp2") && std::strcmp(fmt, "jpc") && std::strcmp(fmt, "mif") &&
        std::strcmp(fmt, "pgx") && std::strcmp(fmt, "jph") && std::strcmp(fmt, "jhc"))
      lorq_eprintf("warning: %d of the image's %d components (of no known type) are not written in %s output; "
                   "jp2, jpc and mif keep every component\n",
                   unknown, lorq_image_numcmpts(st.image), fmt);
  }

  lorq_tmr_t enctmr;
  lorq_tmr_start(&enctmr);
  // Counted afresh, so that allocation failures during decoding are not blamed on the encoder.
  memfailures = lorq_allocfailures();
  if (lorq_image_encode(st.image, st.out, cmdopts->outfmt, cmdopts->outopts)) {
    // A failed write is what stopped the encoder, when there was one.
    if (const char *why = stream_cause(st.out)) {
      lorq_eprintf("error: cannot write %s: %s\n", outname, why);
    } else {
      say_if_out_of_memory(memfailures);
      lorq_eprintf("error: cannot encode image\n");
    }
    return EXIT_FAILURE;
  }
  // A failed flush leaves data unwritten.
  int flushed = lorq_stream_flush(st.out);
  // Stopped after the flush, so that the encoding time includes writing out the buffered data. The
  // flush result is acted on further down, once the times are printed and the input is closed.
  lorq_tmr_stop(&enctmr);
  double enctime = lorq_tmr_get(&enctmr);

  if (cmdopts->verbose) {
    lorq_eprintf("decoding time = %f\n", dectime);
    lorq_eprintf("encoding time = %f\n", enctime);
    // The JPEG-2000 codecs share their work among threads.
    if (is_jpeg2000(cmdopts->infmt)) lorq_eprintf("decoding threads = %d\n", lorq_task_optthreads(cmdopts->inopts));
    if (is_jpeg2000(cmdopts->outfmt)) lorq_eprintf("encoding threads = %d\n", lorq_task_optthreads(cmdopts->outopts));
  }

  lorq_stream_close(st.in);
  st.in = nullptr;
  // Looked at while the output is still open, as stream_cause needs the stream. Returning with
  // st.out set makes the destructor abort the output instead of committing it.
  if (flushed) {
    const char *why = stream_cause(st.out);
    lorq_eprintf("error: cannot write %s: %s\n", outname, why ? why : "write failed");
    return EXIT_FAILURE;
  }
  int closed = outfile_commit(&st.outfile, st.out);
  st.out = nullptr;
  if (closed) {
    const int e = errno;
    lorq_eprintf("error: cannot close output image file: %s\n", e ? std::strerror(e) : "close failed");
    // Read after the commit, which gets the same outfile_t; the user then learns that the output
    // file itself has suffered.
    if (st.outfile.damaged)
      lorq_eprintf("error: %s was only partly overwritten and is damaged\n", outname);
    return EXIT_FAILURE;
  }

  // Released here because the destructor runs only after lorq_image_clearfmts, and the image
  // should go first.
  lorq_image_destroy(st.image);
  st.image = nullptr;
  lorq_image_clearfmts();
  return EXIT_SUCCESS;
}
