// lorqstat: prints one line describing an image: format, component count,
// size and precision of the first component, raw size of the samples.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lorq/lorq_getopt.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "lorq/lorq_version.h"
#include "lorq_input.h"

namespace {

// Ids returned by lorq_getopt through opts; a negative value ends the parsing loop in main, so
// none may be negative.
enum {
  OPT_HELP = 0,
  OPT_VERSION = 1,
  OPT_VERBOSE = 2,
  OPT_INFILE = 3,
};

// Only -f carries a value; the entry with id -1 closes the table.
const lorq_opt_t opts[] = {
    {OPT_HELP, "help", 0},
    {OPT_VERSION, "version", 0},
    {OPT_VERBOSE, "verbose", 0},
    {OPT_INFILE, "f", LORQ_OPT_HASARG},
    {-1, nullptr, 0},
};

// Set from argv[0] at the start of main, before usage can print it.
const char *cmdname = "";

void cmdinfo() {
  std::fprintf(stderr, "Image Information Utility (Version %s).\n", lorq_getversion());
  std::fprintf(stderr, "Copyright (c) the liblorq developers.  All rights reserved.\n");
}

[[noreturn]] void usage() {
  cmdinfo();
  std::fprintf(stderr, "usage:\n");
  std::fprintf(stderr, "%s ", cmdname);
  std::fprintf(stderr, "[-f image_file]\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  if (lorq_init()) std::abort();
  cmdname = argv[0];

  const char *infile = nullptr;
  int id;
  while ((id = lorq_getopt(argc, argv, opts)) >= 0) {
    switch (id) {
      // Accepted, but it has no effect on the output.
      case OPT_VERBOSE:
        break;
      case OPT_INFILE:
        infile = lorq_optarg;
        break;
      case OPT_VERSION:
        std::printf("%s\n", lorq_getversion());
        std::exit(finish_stdout());
      case OPT_HELP:
      default:
        usage();
    }
  }

  lorq_stream_t *instream;
  if (infile) {
    if (!(instream = lorq_stream_fopen(infile, "rb"))) {
      std::fprintf(stderr, "error: cannot open input image file %s: %s\n", infile, std::strerror(errno));
      std::exit(1);
    }
  } else {
    // Without -f the image is read from descriptor 0, standard input.
    if (!(instream = lorq_stream_fdopen(0, "rb"))) {
      std::fprintf(stderr, "error: cannot open standard input\n");
      std::exit(1);
    }
  }
  char inname[4096 + 32];
  // Builds the name used in later messages. For standard input the format has no conversion, so
  // the null infile is passed but not read. A very long path is cut to fit the buffer.
  std::snprintf(inname, sizeof inname, infile ? "input image file %s" : "standard input", infile);
  if (const char *why = input_problem(instream)) {
    std::fprintf(stderr, "error: cannot read %s: %s\n", inname, why);
    lorq_stream_close(instream);
    return 1;
  }

  // An unrecognised format is reported but does not stop the program: the negative id goes on to
  // the decoder, whose failure ends it.
  const int fmtid = lorq_image_getfmt(instream);
  if (fmtid < 0) std::fprintf(stderr, "error: unknown image format\n");

  // Taken before decoding, so that a memory failure during it can be told from earlier ones.
  const unsigned long memfailures = lorq_allocfailures();
  lorq_image_t *image = lorq_image_decode(instream, fmtid, nullptr);
  if (!image) {
    // The stream is asked for the cause while it is still open.
    if (const char *why = stream_cause(instream)) std::fprintf(stderr, "error: cannot read %s: %s\n", inname, why);
    say_if_out_of_memory(memfailures);
    std::fprintf(stderr, "error: cannot load image\n");
    lorq_stream_close(instream);
    return 1;
  }
  lorq_stream_close(instream);
  // The output line describes component 0, so an image without components has to be turned away
  // first.
  if (lorq_image_numcmpts(image) == 0) {
    std::fprintf(stderr, "error: image has no components\n");
    lorq_image_destroy(image);
    return 1;
  }

  // A format id without a name prints as an empty first field.
  const char *fmtname = lorq_image_fmttostr(fmtid);
  std::printf("%s %d %d %d %d %ld\n", fmtname ? fmtname : "", lorq_image_numcmpts(image),
              static_cast<int>(lorq_image_cmptwidth(image, 0)), static_cast<int>(lorq_image_cmptheight(image, 0)),
              lorq_image_cmptprec(image, 0), static_cast<long>(lorq_image_rawsize64(image)));

  lorq_image_destroy(image);
  lorq_image_clearfmts();
  return finish_stdout();
}
