// Block coders: the table of the MQ coder and the choice by code-block style.
#include "jpc/t1/jpc_blkcoder.h"

#include "jpc/cs/jpc_cs.h"
#include "jpc/t1/jpc_htdec.h"
#include "jpc/t1/jpc_htenc.h"
#include "jpc/t1/jpc_t1dec.h"
#include "jpc/t1/jpc_t1enc.h"
#include "lorq/lorq_debug.h"

const jpc_blkcoder_t jpc_mq_blkcoder = {"MQ", jpc_t1enc_mqencode, jpc_t1dec_mqdecode};

const jpc_blkcoder_t jpc_ht_blkcoder = {"HT", jpc_t1enc_htencode, jpc_htdec_decode};

const jpc_blkcoder_t *jpc_blkcoder_for(int cblksty) {
  // High-throughput code blocks (those of the mixed mode are sorted out by
  // jpc_blkcoder_decstyle first); every other style is the MQ coder's (its
  // style bits are options of its passes).
  if (cblksty & JPC_COX_HT) return &jpc_ht_blkcoder;
  return &jpc_mq_blkcoder;
}

int jpc_blkcoder_decstyle(int cblksty, int roishift) {
  const int mixed = JPC_COX_HT | JPC_COX_HTMIXED;
  if ((cblksty & mixed) != mixed) return cblksty;
  return roishift > 0 ? cblksty & ~mixed : cblksty;
}
