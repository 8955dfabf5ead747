// The MQ coders that the tier-1 passes run, held in registers for a whole
// pass (jpc_t1enc.cpp, jpc_t1dec.cpp), applied to a plain sequence of
// decisions. The generic jpc_mqenc_putbit and jpc_mqdec_getbit give the
// same code words; these let the benchmarks and tests measure and check the
// in-line coders themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jpc/t1/jpc_mqdec.h"
#include "jpc/t1/jpc_mqenc.h"

// Codes decision bits[i] in context ctxs[i] (below JPC_NUMCTXS) for i below
// n with enc (initialised, its contexts set), leaving the registers and
// context states in enc; the caller flushes. 0, or -1 when a byte could not
// be written.
int jpc_t1enc_mqcode(jpc_mqenc_t *enc, const uint8_t *ctxs, const uint8_t *bits, size_t n);

// Decodes n decisions in contexts ctxs[i] into bits[i] with dec, whose input
// is a buffer (jpc_mqdec_setbuf) and which is initialised with its contexts
// set; the registers and context states go back into dec.
void jpc_t1dec_mqdecode(jpc_mqdec_t *dec, const uint8_t *ctxs, uint8_t *bits, size_t n);
