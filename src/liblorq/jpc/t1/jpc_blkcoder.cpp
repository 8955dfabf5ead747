// Block coders: the table of the MQ coder and the choice by code-block style.
#include "jpc/t1/jpc_blkcoder.h"

#include "jpc/cs/jpc_cs.h"
#include "jpc/t1/jpc_htdec.h"
#include "jpc/t1/jpc_t1dec.h"
#include "jpc/t1/jpc_t1enc.h"
#include "lorq/lorq_debug.h"

const jpc_blkcoder_t jpc_mq_blkcoder = {"MQ", jpc_t1enc_mqencode, jpc_t1dec_mqdecode};

// Encoding of high-throughput blocks is not here yet: refused with the
// message the tile code gave before there was an HT coder.
namespace {
int ht_noencode(const jpc_blkenc_t *) {
  lorq_eprintf("error: high-throughput (HT) code blocks are not supported\n");
  return -1;
}
}  // namespace

const jpc_blkcoder_t jpc_ht_blkcoder = {"HT", ht_noencode, jpc_htdec_decode};

const jpc_blkcoder_t *jpc_blkcoder_for(int cblksty) {
  // High-throughput code blocks (also those of the mixed mode: every block
  // of the streams seen so far is coded with the HT coder); every other
  // style is the MQ coder's (its style bits are options of its passes).
  if (cblksty & JPC_COX_HT) return &jpc_ht_blkcoder;
  return &jpc_mq_blkcoder;
}
