// High-throughput (HT) block encoder: codes each code block in one HT
// cleanup pass (its MagSgn, MEL and VLC streams in one codeword segment),
// at bit plane 0, or, when rate control wants alternatives, once at every
// bit plane of the block from the most significant down, each coding an
// alternative to the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jpc/t1/jpc_blkcoder.h"

// The HT block coder's coding (its jpc_blkcoder_t encode operation).
//
// Besides what jpc_blkenc_t describes, the block's record says that its
// passes are alternatives (cblk->ht): pass j is a cleanup pass at bit plane
// numbps - 1 - j of its own, whose bytes are cblk->bytes + htoff .. + end
// (its start is 0: decoding it needs end bytes and no other pass), and
// cblk->numbps is the number of such passes (1 when no distortion is wanted:
// bit plane 0 only), so that the missing bit planes the packet header
// signals for pass j are numimsbs + j.
int jpc_t1enc_htencode(const jpc_blkenc_t *job);

// Codes the cleanup pass of a w x h block (w, h at most 1024, w * h at most
// 4096) whose quantisation indices at the pass's bit plane are mag (the
// magnitudes) and neg (their signs), row by row with stride `stride`, into
// out (room for outcap bytes). Returns the segment's length, or -1 when it
// does not fit or the block is too large. The scratch keeps the streams.
long jpc_htenc_cleanup(jpc_t1enc_scratch_t &scratch, const uint32_t *mag, const uint8_t *neg, int w, int h,
                       size_t stride, unsigned char *out, size_t outcap);
