// lorqdiff: compares a reference image with another one, component by
// component, printing a distortion measure or writing a difference image.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lorq/lorq_cxx.h"
#include "lorq/lorq_getopt.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"
#include "lorq/lorq_tvp.h"
#include "lorq/lorq_version.h"
#include "lorq_input.h"
#include "lorq_outfile.h"

namespace {

// Ids that opts ties to the option names and that main switches on. They must stay non-negative,
// since the parsing loop ends at the first negative value.
enum {
  OPT_HELP = 0,
  OPT_VERSION = 1,
  OPT_VERBOSE = 2,
  OPT_ORIG = 3,
  OPT_RECON = 4,
  OPT_METRIC = 5,
  OPT_MAXONLY = 6,
  OPT_MINONLY = 7,
  OPT_DIFFIMAGE = 8,
};

// Option table for lorq_getopt. Entries marked LORQ_OPT_HASARG take a value, which main reads from
// lorq_optarg; the entry with id -1 closes the table.
const lorq_opt_t opts[] = {
    {OPT_HELP, "help", 0},
    {OPT_VERSION, "version", 0},
    {OPT_VERBOSE, "verbose", 0},
    {OPT_ORIG, "f", LORQ_OPT_HASARG},
    {OPT_RECON, "F", LORQ_OPT_HASARG},
    {OPT_METRIC, "m", LORQ_OPT_HASARG},
    {OPT_MAXONLY, "max", 0},
    {OPT_MINONLY, "min", 0},
    {OPT_DIFFIMAGE, "d", LORQ_OPT_HASARG},
    {-1, nullptr, 0},
};

// Metrics that -m can select. metricid_none is the state without -m: the components are then still
// checked for equal size and precision, and a difference image can be written, but no value is
// computed or printed.
enum {
  metricid_none = 0,
  metricid_equal = 1,
  metricid_psnr = 2,
  metricid_mse = 3,
  metricid_rmse = 4,
  metricid_pae = 5,
  metricid_mae = 6,
};

// Maps the names accepted by -m to metric ids. The closing entry has id -1, so real metrics need
// ids of zero or more for main to tell them from a failed lookup.
const lorq_taginfo_t metrictab[] = {
    {metricid_mse, "mse"},
    {metricid_pae, "pae"},
    {metricid_rmse, "rmse"},
    {metricid_psnr, "psnr"},
    {metricid_mae, "mae"},
    {metricid_equal, "equal"},
    {-1, nullptr},
};

// Program name for the usage text. main sets it from argv[0] before parsing options, because usage
// can be called from there.
const char *cmdname = "";

// Owners that release images, streams and matrices on every way out.
using lorq::image_ptr;
using lorq::matrix_ptr;
using lorq::stream_ptr;

void cmdinfo() {
  std::fprintf(stderr, "Image Comparison Utility (Version %s).\n", lorq_getversion());
  std::fprintf(stderr, "Copyright (c) the liblorq developers.  All rights reserved.\n");
}

// Ends the process with status 1 and does not return, which is why the callers have no break or
// return after it.
[[noreturn]] void usage() {
  cmdinfo();
  std::fprintf(stderr, "usage:\n");
  std::fprintf(stderr, "%s ", cmdname);
  std::fprintf(stderr, "-f reference_image_file -F other_image_file [-m metric]\n");
  std::fprintf(stderr,
               "The metric argument may assume one of the following values:\n"
               "    psnr .... peak signal to noise ratio\n"
               "    mse ..... mean squared error\n"
               "    rmse .... root mean squared error\n"
               "    pae ..... peak absolute error\n"
               "    mae ..... mean absolute error\n"
               "    equal ... equality (boolean)\n");
  std::exit(1);
}

// Peak absolute error.
double pae(const lorq_matrix_t *x, const lorq_matrix_t *y) {
  double s = 0.0;
  // The bounds come from x alone, so y must have at least as many rows and columns. main ensures
  // this by comparing the component sizes before it creates both matrices with the same
  // dimensions.
  for (int i = 0; i < lorq_matrix_numrows(x); ++i) {
    const lorq_seqent_t *xr = lorq_matrix_getref(x, i, 0);
    const lorq_seqent_t *yr = lorq_matrix_getref(y, i, 0);
    for (int j = 0; j < lorq_matrix_numcols(x); ++j) {
      // Both samples are widened before the subtraction, so the difference is not formed in the
      // sample type.
      double d = std::fabs(static_cast<double>(yr[j]) - static_cast<double>(xr[j]));
      if (d > s) s = d;
    }
  }
  return s;
}

// Mean of |d| (n = 1) or of d squared (n = 2).
double msen(const lorq_matrix_t *x, const lorq_matrix_t *y, int n) {
  double s = 0.0;
  for (int i = 0; i < lorq_matrix_numrows(x); ++i) {
    const lorq_seqent_t *xr = lorq_matrix_getref(x, i, 0);
    const lorq_seqent_t *yr = lorq_matrix_getref(y, i, 0);
    for (int j = 0; j < lorq_matrix_numcols(x); ++j) {
      double d = static_cast<double>(yr[j]) - static_cast<double>(xr[j]);
      // For differences 3, -1, 0 and 2 the sum is 6 with n = 1, giving a mean of 1.5, and 14 with
      // n = 2, giving 3.5.
      s += n == 1 ? std::fabs(d) : d * d;
    }
  }
  // The product is formed in double because it can exceed an int: 50000 x 50000 samples are 2.5e9.
  // A component without samples yields 0 instead of a division by zero.
  const double count = static_cast<double>(lorq_matrix_numrows(x)) * lorq_matrix_numcols(x);
  return count > 0 ? s / count : 0.0;
}

// Peak signal to noise ratio in decibels, relative to the largest value of an unsigned sample of
// `depth` bits. With depth 8 the peak is 255, so a mean squared error of 4 gives 20 * log10(255 /
// 2), about 42.11.
double psnr(const lorq_matrix_t *x, const lorq_matrix_t *y, int depth) {
  const double mse = msen(x, y, 2);
  // Identical data would divide by zero below, so infinity is returned explicitly.
  if (mse == 0.0) return INFINITY;
  const double peak = std::ldexp(1.0, depth) - 1.0;
  return 20.0 * std::log10(peak / std::sqrt(mse));
}

// Computes one metric for one component. Only PSNR uses `depth`; the other metrics are in units of
// sample values or their squares. An id without a case of its own is treated as PSNR.
double getdistortion(const lorq_matrix_t *orig, const lorq_matrix_t *recon, int depth, int metric) {
  switch (metric) {
    case metricid_equal:
      // The result is 0 for identical data and 1 for any difference, so it behaves as a
      // distortion: the maximum over the components is 1 as soon as one of them differs.
      return pae(orig, recon) != 0.0 ? 1.0 : 0.0;
    case metricid_mse:
      return msen(orig, recon, 2);
    case metricid_rmse:
      return std::sqrt(msen(orig, recon, 2));
    case metricid_pae:
      return pae(orig, recon);
    case metricid_mae:
      return msen(orig, recon, 1);
    case metricid_psnr:
    default:
      return psnr(orig, recon, depth);
  }
}

// An sRGB image showing where the other image is smaller (red), larger
// (green) or equal (the common value as grey).
lorq_image_t *makediffimage(const lorq_matrix_t *orig, const lorq_matrix_t *recon) {
  // The size is taken from `orig`, and `recon` is read with the same indexes, so both must have
  // equal dimensions. The caller owns the returned image; null means that an allocation or a write
  // failed.
  const int numrows = lorq_matrix_numrows(orig);
  const int numcols = lorq_matrix_numcols(orig);
  lorq_image_cmptparm_t parms[3];
  for (auto &p : parms) {
    p.tlx = 0;
    p.tly = 0;
    p.hstep = 1;
    p.vstep = 1;
    p.width = numcols;
    p.height = numrows;
    p.prec = 8;
    p.sgnd = 0;
  }
  lorq_image_t *diff = lorq_image_create(3, parms, LORQ_CLRSPC_SRGB);
  if (!diff) return nullptr;
  lorq_image_setcmpttype(diff, 0, LORQ_IMAGE_CT_RGB_R);
  lorq_image_setcmpttype(diff, 1, LORQ_IMAGE_CT_RGB_G);
  lorq_image_setcmpttype(diff, 2, LORQ_IMAGE_CT_RGB_B);

  // One single-row buffer for each colour, reused for every image row. They start as null so that
  // the release loop can tell which ones were created if an allocation fails midway.
  lorq_matrix_t *rows[3] = {nullptr, nullptr, nullptr};
  bool ok = true;
  for (auto &r : rows) {
    if (!(r = lorq_matrix_create(1, numcols))) {
      std::fprintf(stderr, "error: internal error\n");
      ok = false;
      break;
    }
  }
  for (int i = 0; ok && i < numrows; ++i) {
    const lorq_seqent_t *a = lorq_matrix_getref(orig, i, 0);
    const lorq_seqent_t *b = lorq_matrix_getref(recon, i, 0);
    lorq_seqent_t *red = lorq_matrix_getref(rows[0], 0, 0);
    lorq_seqent_t *grn = lorq_matrix_getref(rows[1], 0, 0);
    lorq_seqent_t *blu = lorq_matrix_getref(rows[2], 0, 0);
    for (int j = 0; j < numcols; ++j) {
      // For example, a reference sample of 10 against 7 gives pure red, 7 against 10 pure green,
      // and 7 against 7 the grey (7, 7, 7). The size of a difference is not shown, only its
      // direction.
      if (a[j] > b[j]) {
        red[j] = 255, grn[j] = 0, blu[j] = 0;
      } else if (a[j] < b[j]) {
        red[j] = 0, grn[j] = 255, blu[j] = 0;
      } else {
        red[j] = grn[j] = blu[j] = a[j];
      }
    }
    for (int c = 0; ok && c < 3; ++c) {
      // Row i of component c is written as a block numcols wide and one row high. The first
      // failure clears ok, which ends both loops and leads to the common release code below.
      if (lorq_image_writecmpt(diff, c, 0, i, numcols, 1, rows[c])) ok = false;
    }
  }
  for (auto r : rows) {
    if (r) lorq_matrix_destroy(r);
  }
  if (!ok) {
    lorq_image_destroy(diff);
    return nullptr;
  }
  return diff;
}

// Peak error and equality are whole numbers and print without decimals; the averaged metrics and
// PSNR print as floating point, where an infinite PSNR appears as "inf".
void printvalue(int metric, double v) {
  if (metric == metricid_pae || metric == metricid_equal)
    std::printf("%ld\n", static_cast<long>(std::ceil(v)));
  else
    std::printf("%f\n", v);
}

}  // namespace

int main(int argc, char **argv) {
  if (lorq_init()) std::abort();
  cmdname = argv[0];

  const char *origpath = nullptr;
  const char *reconpath = nullptr;
  const char *metricname = nullptr;
  const char *diffpath = nullptr;
  int verbose = 0;
  int maxonly = 0;
  int minonly = 0;
  int metric = metricid_none;
  double maxdist = 0.0;
  // Infinite to begin with, so that identical images (an infinite PSNR)
  // print "inf" as the per-component lines do.
  double mindist = HUGE_VAL;

  int id;
  // Options may come in any order, and a repeated one overrides the earlier value. Nothing is
  // opened until the loop is done, so the exits inside it leave no stream or image behind.
  while ((id = lorq_getopt(argc, argv, opts)) >= 0) {
    switch (id) {
      case OPT_MAXONLY:
        maxonly = 1;
        break;
      case OPT_MINONLY:
        minonly = 1;
        break;
      case OPT_METRIC:
        metricname = lorq_optarg;
        break;
      case OPT_ORIG:
        origpath = lorq_optarg;
        break;
      case OPT_RECON:
        reconpath = lorq_optarg;
        break;
      case OPT_VERBOSE:
        verbose = 1;
        break;
      case OPT_DIFFIMAGE:
        diffpath = lorq_optarg;
        break;
      case OPT_VERSION:
        std::printf("%s\n", lorq_getversion());
        std::exit(finish_stdout());
      case OPT_HELP:
      default:
        usage();
    }
  }

  if (verbose) cmdinfo();
  if (!origpath || !reconpath) usage();
  if (metricname) {
    // A negative id marks a name that is not in metrictab and leads to the usage text.
    metric = lorq_taginfo_nonull(lorq_taginfos_lookup(metrictab, metricname))->id;
    if (metric < 0) usage();
  }

  stream_ptr origstream(lorq_stream_fopen(origpath, "rb"));
  if (!origstream) {
    std::fprintf(stderr, "error: cannot open %s: %s\n", origpath, std::strerror(errno));
    return 1;
  }
  stream_ptr reconstream(lorq_stream_fopen(reconpath, "rb"));
  if (!reconstream) {
    std::fprintf(stderr, "error: cannot open %s: %s\n", reconpath, std::strerror(errno));
    return 1;
  }

  // Each image in turn: read, decoded, and holding at least one component.
  image_ptr images[2];
  // Pairs each path and stream with the word used in messages, so that one loop handles both
  // images. The stream pointers are borrowed; origstream and reconstream keep ownership.
  const struct {
    const char *path, *what;
    lorq_stream_t *in;
  } sides[2] = {{origpath, "original", origstream.get()}, {reconpath, "reconstructed", reconstream.get()}};
  for (int i = 0; i < 2; ++i) {
    if (const char *why = input_problem(sides[i].in)) {
      std::fprintf(stderr, "error: cannot read %s: %s\n", sides[i].path, why);
      return 1;
    }
    // The failure count is taken before decoding, so that say_if_out_of_memory can relate its
    // message to this decode and not to earlier allocations.
    const unsigned long memfailures = lorq_allocfailures();
    images[i].reset(lorq_image_decode(sides[i].in, -1, nullptr));
    if (!images[i]) {
      if (const char *why = stream_cause(sides[i].in))
        std::fprintf(stderr, "error: cannot read %s: %s\n", sides[i].path, why);
      say_if_out_of_memory(memfailures);
      std::fprintf(stderr, "error: cannot load %s image\n", sides[i].what);
      return 1;
    }
    if (lorq_image_numcmpts(images[i].get()) == 0) {
      std::fprintf(stderr, "error: %s image has no components\n", sides[i].what);
      return 1;
    }
  }
  image_ptr origimage = std::move(images[0]), reconimage = std::move(images[1]);
  // Both images are fully decoded, so the inputs are closed before any output file is opened.
  reconstream.reset();
  origstream.reset();

  const int numcmpts = lorq_image_numcmpts(origimage.get());
  if (lorq_image_numcmpts(reconimage.get()) != numcmpts) {
    std::fprintf(stderr, "error: number of components differ\n");
    return 1;
  }

  // Size and precision are checked component by component, so a mismatch in a later component ends
  // the program after the values of the earlier ones have been printed.
  for (int cmptno = 0; cmptno < numcmpts; ++cmptno) {
    lorq_image_t *orig = origimage.get();
    lorq_image_t *recon = reconimage.get();
    const int width = lorq_image_cmptwidth(orig, cmptno);
    const int height = lorq_image_cmptheight(orig, cmptno);
    const int depth = lorq_image_cmptprec(orig, cmptno);
    if (lorq_image_cmptwidth(recon, cmptno) != width || lorq_image_cmptheight(recon, cmptno) != height) {
      std::fprintf(stderr, "error: image dimensions differ\n");
      return 1;
    }
    if (lorq_image_cmptprec(recon, cmptno) != depth) {
      std::fprintf(stderr, "error: precisions differ\n");
      return 1;
    }

    const unsigned long memfailures = lorq_allocfailures();
    matrix_ptr origdata(lorq_matrix_create(height, width));
    matrix_ptr recondata(lorq_matrix_create(height, width));
    if (!origdata || !recondata) {
      say_if_out_of_memory(memfailures);
      std::fprintf(stderr, "error: internal error\n");
      return 1;
    }
    if (lorq_image_readcmpt(orig, cmptno, 0, 0, width, height, origdata.get()) ||
        lorq_image_readcmpt(recon, cmptno, 0, 0, width, height, recondata.get())) {
      std::fprintf(stderr, "error: cannot read component data\n");
      return 1;
    }

    if (diffpath) {
      // Written through a temporary file, so that a failure leaves an
      // existing file untouched and creates none.
      outfile_t outfile;
      lorq_stream_t *diffstream = outfile_open(&outfile, diffpath);
      if (!diffstream) {
        std::fprintf(stderr, "error: cannot open diff stream: %s\n", std::strerror(errno));
        return 1;
      }
      image_ptr diffimage(makediffimage(origdata.get(), recondata.get()));
      if (!diffimage) {
        outfile_abort(&outfile, diffstream);
        std::fprintf(stderr, "error: cannot make diff image\n");
        return 1;
      }
      // The flush is part of the success test: encoded data may still be buffered, and a write
      // error would otherwise show up only after the encoder had reported success.
      if (lorq_image_encode(diffimage.get(), diffstream, lorq_image_strtofmt("pnm"), nullptr) ||
          lorq_stream_flush(diffstream)) {
        // The cause has to be read before outfile_abort, which is handed the stream.
        const char *why = stream_cause(diffstream);
        if (why) std::fprintf(stderr, "error: cannot write %s: %s\n", diffpath, why);
        outfile_abort(&outfile, diffstream);
        std::fprintf(stderr, "error: cannot save\n");
        return 1;
      }
      if (outfile_commit(&outfile, diffstream)) {
        std::fprintf(stderr, "error: cannot write %s: %s\n", diffpath, std::strerror(errno));
        if (outfile.damaged) std::fprintf(stderr, "error: %s was only partly overwritten and is damaged\n", diffpath);
        std::fprintf(stderr, "error: cannot save\n");
        return 1;
      }
    }

    if (metric != metricid_none) {
      const double d = getdistortion(origdata.get(), recondata.get(), depth, metric);
      // The extremes are tracked even when each value is printed, and are used after the loop only
      // if -max or -min was given.
      if (d > maxdist) maxdist = d;
      if (d < mindist) mindist = d;
      if (!maxonly && !minonly) printvalue(metric, d);
    }
  }

  // With both -max and -min, the maximum is printed.
  if (metric != metricid_none && (maxonly || minonly)) printvalue(metric, maxonly ? maxdist : mindist);

  // The images are released here and not at the end of the scope, so that they are gone before the
  // format table is cleared.
  reconimage.reset();
  origimage.reset();
  lorq_image_clearfmts();
  return finish_stdout();
}
