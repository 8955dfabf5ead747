// High-throughput (HT) block encoder: codes each code block in one HT set
// (a cleanup pass, its MagSgn, MEL and VLC streams in one codeword segment,
// and up to a SigProp and a MagRef pass one bit plane lower in a second),
// at bit plane 0, or, when rate control wants alternatives, as every such
// set from the most significant bit plane down, each an alternative to the
// others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jpc/t1/jpc_blkcoder.h"

// The HT block coder's coding (its jpc_blkcoder_t encode operation).
//
// Besides what jpc_blkenc_t describes, the block's record says that its
// passes are alternatives (cblk->ht): pass j is an HT set of its own, coarse
// to fine (at each bit plane the cleanup pass alone, with SigProp, with
// SigProp and MagRef; sets that cost as much as a finer one and remove no
// more error left out), with htnumpasses coding passes, its cleanup pass at
// htplane planes below the block's top (so the missing bit planes the
// packet header signals are numimsbs + htplane), and its segments at
// cblk->bytes + htoff (htlen bytes) and + htrefoff (htreflen). Its start is
// 0 and end its bytes: decoding it needs no other pass. 1 pass at plane 0
// when no distortion is wanted.
int jpc_t1enc_htencode(const jpc_blkenc_t *job);

// Codes the cleanup pass of a w x h block (w, h at most 1024, w * h at most
// 4096) whose quantisation indices at the pass's bit plane are mag (the
// magnitudes) and neg (their signs), row by row with stride `stride`, into
// out (room for outcap bytes). Returns the segment's length, or -1 when it
// does not fit or the block is too large. The scratch keeps the streams.
long jpc_htenc_cleanup(jpc_t1enc_scratch_t &scratch, const uint32_t *mag, const uint8_t *neg, int w, int h,
                       size_t stride, unsigned char *out, size_t outcap);

// What jpc_htenc_refine() tells beyond the segment's length.
struct jpc_htenc_refsizes {
  long splen;              // the bytes of the SigProp pass, which start the segment (0: it codes nothing)
  const uint8_t *sigprop;  // per sample: 1 significant in the cleanup pass, 2 made so by SigProp, else 0
};

// Codes the refinement segment of an HT set whose cleanup pass is at bit
// `shift` of the magnitudes absmag (signs neg, w x h row by row): the
// SigProp pass and the MagRef pass at bit shift - 1, the first written
// forward from the start, the second backward from the end (vcausal: the
// SigProp pass of the vertically causal mode). Returns the segment's
// length, or -1 when it does not fit. sizes->sigprop lives in the scratch
// until its next use.
long jpc_htenc_refine(jpc_t1enc_scratch_t &scratch, const uint32_t *absmag, const uint8_t *neg, int w, int h,
                      int shift, unsigned char *out, size_t outcap, jpc_htenc_refsizes *sizes, bool vcausal = false);
