// Helpers shared by the encoders: the check for an image with nothing to
// write, the formats to suggest for samples a format cannot hold, and the
// channel choice of the raster formats that hold grey or RGB with an
// optional opacity channel (PNG, TIFF).
#pragma once

#include <cstdint>

#include "lorq/lorq_image.h"

// Fixes the memory and the temporary file space that the decoders'
// resource bound takes as available (0: measure it, the default); for tests.
void lorq_image_setresources(uint64_t memory, uint64_t disk);

// Whether the decode running on this thread was given its limit with
// "maxsamples=N" (which then replaces the bound on resources).
bool lorq_image_limitgiven();

// 0 when `image` has a component to write; otherwise prints
// "error: cannot write an image without components" and returns -1.
int lorq_imgcod_hascmpts(const lorq_image_t *image);

// The formats that hold a grey (`numchans` 1) or colour image of `prec`
// bits a sample, as a phrase for messages such as "PGX, TIFF or JP2"
// (TIFF only in a build with libtiff).
const char *lorq_imgcod_deepfmts(int numchans, int prec);

// The components an encoder writes, in file order: grey or red, green,
// blue, then opacity when the image has it.
struct lorq_imgcod_chans_t {
  int numcmpts;  // 1 to 4
  int numchans;  // colour channels: 1 or 3
  int cmpts[4];  // image component numbers
  int precs[4];  // their precisions
  int maxprec;
  int sgnd;      // the components' common signedness
};

// Chooses the channels of `image` for a file of format `fmtname` (as it
// appears in messages): a grey or RGB colour space, every channel present,
// all of one size at the origin with equal steps, and one signedness,
// unsigned unless `allowsigned`.  Returns 0, or -1 after printing why not.
int lorq_imgcod_getchans(lorq_image_t *image, const char *fmtname, bool allowsigned, lorq_imgcod_chans_t *chans);

// Scales an unsigned sample of `prec` bits to `to` bits (both 1 to 32),
// rounding to the nearest value; the same value when the precisions agree.
inline uint32_t lorq_sample_rescale(uint32_t v, int prec, int to) {
  if (prec == to) return v;
  const uint64_t from = (uint64_t{1} << prec) - 1, max = (uint64_t{1} << to) - 1;
  return static_cast<uint32_t>((v * max + from / 2) / from);
}

// Helpers shared by the decoders of formats whose samples are stored as
// they are or run-length coded, so that a small file cannot make them
// allocate a huge image, and their refusals say why.

// A byte count for messages: "307 bytes", "840 MB", "2.1 GB".
struct lorq_imgcod_size_t {
  char text[32];
};
lorq_imgcod_size_t lorq_imgcod_fmtsize(uint64_t bytes);

// width x height x numcmpts, or UINT64_MAX when that does not fit.
uint64_t lorq_imgcod_numsamples(uint64_t width, uint64_t height, uint64_t numcmpts);

// 0 when the data left in `in` can hold the `need` bytes that the header's
// `announced` bytes of samples take at least, or when the length of `in`
// is not known (a pipe); otherwise prints "error: the FMT header announces
// 840 MB of samples, but the file holds only 307 bytes (253 after the
// header)" (with `how`, when not null, in the parentheses) and returns -1.
int lorq_imgcod_checkinput(lorq_stream_t *in, const char *fmtname, uint64_t announced, uint64_t need,
                           const char *how = nullptr);

// For formats that pad data ending early with zeros: the data left in `in`
// may fall short of the `need` bytes, but not by more than they hold and
// more than `slack` bytes at once (a file cut short is decoded, a header
// that announces what no file of this size can hold is refused).  0, or -1
// after the message of lorq_imgcod_checkinput.
int lorq_imgcod_checkpadded(lorq_stream_t *in, const char *fmtname, uint64_t announced, uint64_t need,
                            uint64_t slack);

// Creates the image of a decoder with lorq_image_create; when that fails,
// prints why: "error: out of memory ...", the system's reason the
// temporary sample files could not be made, or the size beyond what a
// component holds.
lorq_image_t *lorq_imgcod_create(const char *fmtname, int numcmpts, const lorq_image_cmptparm_t *parms,
                                 lorq_clrspc_t clrspc);

// Prints why storing decoded samples into the image failed, from errno
// (out of memory, a temporary sample file that could not be written).
void lorq_imgcod_storefail(const char *fmtname);

// Prints "error: out of memory decoding the FMT image".
void lorq_imgcod_nomem(const char *fmtname);
