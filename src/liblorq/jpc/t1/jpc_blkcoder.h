// Block coders: the interface through which the tile code of the encoder and
// the decoder has a code block coded or decoded, and the table of the coder
// that the code-block style selects.
//
// A block coder is a record of operations (jpc_blkcoder_t). The caller
// chooses it once per code block with jpc_blkcoder_for(cblksty), fills one
// job record (jpc_blkenc_t or jpc_blkdec_t) with the block and everything
// the coder needs to know about it, and calls the coder's operation; the
// coder runs all its passes over the block without calling back. The job
// records carry every parameter a coder may need, so that a second coder
// fits beside the MQ one without a change to the callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jpc/cs/jpc_fix.h"
#include "lorq/lorq_seq.h"

struct jpc_dec_cblk_t;
struct jpc_enc_cblk_t;
struct jpc_mqdec_t;
struct jpc_mqenc_t;
struct lorq_stream_t;

// ---------------------------------------------------------------------------
// Scratch

// What decoding needs only while a block is decoded (state words, the
// coefficients in the coder's order, its arithmetic decoder), kept by one
// thread and reused from block to block so that each block does not allocate
// and fault in its own. Empty until first used; each block coder has its own
// members here.
struct jpc_t1dec_scratch_t {
  // MQ coder
  uint32_t *flags = nullptr;
  size_t flagscap = 0;  // words
  lorq_seqent_t *dbuf = nullptr;
  size_t dbufcap = 0;  // coefficients
  jpc_mqdec_t *mqdec = nullptr;
  // HT coder
  uint32_t *htmag = nullptr;  // magnitudes, one per sample
  size_t htmagcap = 0;
  uint8_t *htst = nullptr;    // sample marks
  size_t htstcap = 0;
  uint32_t *htexp = nullptr;  // exponents of two rows
  size_t htexpcap = 0;
  uint8_t *htbytes = nullptr;  // a segment's bytes when they come from a stream
  size_t htbytescap = 0;

  jpc_t1dec_scratch_t() = default;
  jpc_t1dec_scratch_t(const jpc_t1dec_scratch_t &) = delete;
  jpc_t1dec_scratch_t &operator=(const jpc_t1dec_scratch_t &) = delete;
  ~jpc_t1dec_scratch_t();
};

// The same for encoding: the stream the passes write to (grown to the
// largest block the thread has coded), its coder, the state words and the
// packed coefficients (32-bit, or 64-bit for the blocks of wide bands).
struct jpc_t1enc_scratch_t {
  // MQ coder
  lorq_stream_t *stream = nullptr;
  jpc_mqenc_t *mq = nullptr;
  uint32_t *flags = nullptr;
  size_t flagscap = 0;  // words
  int32_t *packed = nullptr;
  size_t packedcap = 0;  // coefficients
  int64_t *packed64 = nullptr;
  size_t packed64cap = 0;  // coefficients
  // HT coder: the block's magnitudes (and those at the bit plane coded),
  // signs, the streams of a pass, one pass's segment and all of a block's
  // bytes
  unsigned char *htbuf = nullptr;
  size_t htbufcap = 0;
  uint32_t *htabs = nullptr;
  size_t htabscap = 0;
  uint8_t *htneg = nullptr;
  size_t htnegcap = 0;
  unsigned char *htseg = nullptr;
  size_t htsegcap = 0;
  unsigned char *htout = nullptr;
  size_t htoutcap = 0;
  uint8_t *htsig = nullptr;  // significance of each sample in the refinement passes
  size_t htsigcap = 0;

  jpc_t1enc_scratch_t() = default;
  jpc_t1enc_scratch_t(const jpc_t1enc_scratch_t &) = delete;
  jpc_t1enc_scratch_t &operator=(const jpc_t1enc_scratch_t &) = delete;
  ~jpc_t1enc_scratch_t();
};

// ---------------------------------------------------------------------------
// Jobs

// Coding one code block.
//
// In: cblk->data holds the quantised coefficients (sign and magnitude, the
// magnitude with 6 fraction bits, or none when wide), cblk->numbps the
// number of magnitude bit planes above the fraction bits (the caller counts
// them, jpc_enc_cblknumbps), cblk->stopslope the rate-distortion slope below
// which the coder may stop after a bit plane (0: code every pass).
//
// Out, on success: whatever the record held from an earlier coding released
// first; cblk->passes (owned, lorq_ allocator) and cblk->numpasses with, for
// each pass in order: type (JPC_SEG_MQ or JPC_SEG_RAW) and term (1 when the
// pass ends its codeword segment), start and end (end is the truncation
// point: the bytes of the block needed to decode every pass up to this one;
// ends never fall and the last pass of a segment ends at its last byte),
// lyrno -1, rdslope 0, and, unless dist is false, nmsedec (the unweighted
// distortion reduction in units of 2^-13 at the pass's bit plane), wmsedec
// (nmsedec weighted by the component and band weights, the step and the bit
// plane: what rate control compares) and cumwmsedec (the sum of wmsedec up
// to the pass); mqencstate is the MQ coder's own and left zero by any
// other. cblk->bytes (owned) and cblk->numbytes: exactly the bytes of all
// passes. Returns 0, or -1 when memory runs out or a byte cannot be written
// (the record may then hold part of a result; releasing it is enough).
struct jpc_blkenc_t {
  jpc_enc_cblk_t *cblk;
  int cblksty;            // code-block style bits (JPC_COX_LAZY ...)
  int orient;             // band orientation, JPC_TSFB_LL ... JPC_TSFB_HH
  bool wide;              // data carries no fraction bits (integer coefficients too deep for 32 bits with them)
  bool dist;              // distortion estimates wanted (false: nothing reads them, the coder may skip them)
  jpc_fix_t cmptweight;   // synthesis weight of the component
  jpc_fix_t bandweight;   // synthesis weight of the band
  double absstep;         // quantiser step in sample units
  jpc_t1enc_scratch_t *scratch;  // the calling thread's, or null for one of this call only
};

// Decoding one code block.
//
// In: cblk->segs, the codeword segments received (each with its first pass,
// number of passes, the passes its segment can hold, type, layer and
// whether it is complete), cblk->firstpassno, cblk->numimsbs, cblk->data
// (the view of the block in the band, possibly cut by a window to part of
// the block spanned by cblk->xstart .. yend), and the state cblk keeps
// between calls (flags, mqdec, nulldec) when an earlier call left segments.
//
// The coder decodes the segments of a layer below maxlyrs (all when maxlyrs
// is negative) that are complete, or all of them when dopartial is set, in
// order, and removes and destroys those it has decoded. It writes the
// coefficients (sign and magnitude, the reconstruction point at the middle
// of the interval still possible) into cblk->data. When no segment is left
// it frees the state of cblk; a block decoded in full by one call may work
// in scratch instead (one thread's at a time). Corrupt data that still
// allows decoding is warned about and decoded as far as it goes. Returns 0,
// or -1 when memory runs out or a pass cannot be run.
struct jpc_blkdec_t {
  jpc_dec_cblk_t *cblk;
  int cblksty;       // code-block style bits (JPC_COX_LAZY ...)
  int orient;        // band orientation
  int numbps;        // magnitude bit planes of the band (Mb)
  int roishift;      // the band's ROI up-shift
  int cmptroishift;  // the component's signalled ROI shift (to tell missing bit planes from corruption)
  int dopartial;     // decode segments still lacking passes too
  int maxlyrs;       // layers to decode; negative: all
  jpc_t1dec_scratch_t *scratch;  // the calling thread's, or null
};

// ---------------------------------------------------------------------------
// Coders

// The operations of one block coder.
struct jpc_blkcoder_t {
  const char *name;                          // "MQ", "HT"
  int (*encode)(const jpc_blkenc_t *job);   // 0 or -1, see jpc_blkenc_t
  int (*decode)(const jpc_blkdec_t *job);   // 0 or -1, see jpc_blkdec_t; null: the coder cannot decode
};

// The coder of the embedded block coding with optimised truncation (MQ
// arithmetic coder, optional raw bypass).
extern const jpc_blkcoder_t jpc_mq_blkcoder;

// The high-throughput block coder: cleanup, SigProp and MagRef passes,
// encoding and decoding.
extern const jpc_blkcoder_t jpc_ht_blkcoder;

// The coder for code blocks of style cblksty (the COD/COC code-block style
// byte); null when there is none for it.
const jpc_blkcoder_t *jpc_blkcoder_for(int cblksty);

// The style the code blocks of a tile-component are decoded with. In the
// mixed mode (both HT bits) the blocks of a tile-component with a region
// of interest (an RGN shift) are MQ blocks with the remaining style bits,
// the others HT blocks; every other style stays as it is.
int jpc_blkcoder_decstyle(int cblksty, int roishift);
