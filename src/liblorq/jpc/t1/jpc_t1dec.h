// Tier-1 decoder: turns the codeword segments of each code block back into
// quantised wavelet coefficients, pass by pass from the most significant bit
// plane down.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jpc/cs/jpc_bs.h"
#include "jpc/t1/jpc_mqdec.h"
#include "jpc/tree/jpc_dectree.h"
#include "lorq/lorq_seq.h"

// What decoding a code block needs only while it runs (the state words,
// the coefficients in column order and an MQ decoder), kept by one thread
// and reused from block to block so that each block does not allocate and
// fault in its own. Empty until first used.
struct jpc_t1dec_scratch_t {
  uint32_t *flags = nullptr;
  size_t flagscap = 0;  // words
  lorq_seqent_t *dbuf = nullptr;
  size_t dbufcap = 0;  // coefficients
  jpc_mqdec_t *mqdec = nullptr;

  jpc_t1dec_scratch_t() = default;
  jpc_t1dec_scratch_t(const jpc_t1dec_scratch_t &) = delete;
  jpc_t1dec_scratch_t &operator=(const jpc_t1dec_scratch_t &) = delete;
  ~jpc_t1dec_scratch_t();
};

// Decodes the pending segments of one code block of the band into the code
// block's coefficients: those of a layer below maxlyrs (all of them when
// maxlyrs is negative), and, when dopartial is set, also segments that have
// not received all their passes. Decoded segments are removed. A block
// decoded in full by this call works in scratch when one is given (used by
// one thread at a time); a block left with segments keeps its state in its
// record. 0, or -1 when memory runs out or a pass cannot be run.
int jpc_dec_decodecblk(jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp, jpc_dec_band_t *band,
                       jpc_dec_cblk_t *cblk, int dopartial, int maxlyrs, jpc_t1dec_scratch_t *scratch = nullptr);

// Decodes every code block of the tile; 0 or -1.
int jpc_dec_decodecblks(jpc_dec_tile_t *tile);
