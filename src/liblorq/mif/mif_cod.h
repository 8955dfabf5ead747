// MIF codec: a text header describing any number of components, each
// followed by (or naming a file with) its samples as an ordinary image.
#pragma once

#include <cstdint>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "lorq/lorq_tvp.h"

// The four bytes "MIF" and a line feed, read big-endian.
#define MIF_MAGIC 0x4d49460au
#define MIF_MAGICLEN 4

// Longest header line, without its line feed.
#define MIF_MAXLINELEN 4095

// The component array grows by this many entries at a time.
#define MIF_CMPTSGROWTH 128

// Images nested in an image (in the stream or through named files) are
// followed at most this deep.
#define MIF_MAXNESTING 16

// Pieces of rows moved between images, in samples.
#define MIF_CHUNK 4096

// One component line.
struct mif_cmpt_t {
  int32_t tlx;
  int32_t tly;
  int32_t width;     // 0: take from the data
  int32_t height;    // 0: take from the data
  int32_t sampperx;  // required (non-zero)
  int32_t samppery;  // required (non-zero)
  int16_t prec;      // 0: take from the data
  int16_t sgnd;      // negative: take from the data
  char *data;        // file holding the samples, or null: they follow in the stream
};

struct mif_hdr_t {
  uint32_t magic;
  int numcmpts;
  int maxcmpts;
  mif_cmpt_t **cmpts;
};

// Items of a component line.
enum {
  MIF_TLX = 0,
  MIF_TLY,
  MIF_WIDTH,
  MIF_HEIGHT,
  MIF_SAMPPERX,
  MIF_SAMPPERY,
  MIF_PREC,
  MIF_SGND,
  MIF_DATA
};

// Line keywords.
enum { MIF_END = 0, MIF_CMPT = 1 };

extern const lorq_taginfo_t mif_tags[];
extern const lorq_taginfo_t mif_tags2[];

lorq_image_t *mif_decode(lorq_stream_t *in, const char *optstr);
int mif_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
int mif_validate(lorq_stream_t *in);
