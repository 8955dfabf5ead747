// JPEG-2000 code-stream marker segments: one record type for every kind,
// reading, writing and dumping through a table of operations, plus the
// big-endian integer helpers shared by the code-stream and JP2 modules.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lorq/lorq_stream.h"

// Marker codes.
#define JPC_MS_MIN 0xff00
#define JPC_MS_MAX 0xffff
#define JPC_MS_INMIN 0xff30  // markers 0xff30..0xff3f carry no segment
#define JPC_MS_INMAX 0xff3f
#define JPC_MS_SOC 0xff4f
#define JPC_MS_SOT 0xff90
#define JPC_MS_SOD 0xff93
#define JPC_MS_EOC 0xffd9
#define JPC_MS_SIZ 0xff51
#define JPC_MS_COD 0xff52
#define JPC_MS_COC 0xff53
#define JPC_MS_RGN 0xff5e
#define JPC_MS_QCD 0xff5c
#define JPC_MS_QCC 0xff5d
#define JPC_MS_POC 0xff5f
#define JPC_MS_TLM 0xff55
#define JPC_MS_PLM 0xff57
#define JPC_MS_PLT 0xff58
#define JPC_MS_PPM 0xff60
#define JPC_MS_PPT 0xff61
#define JPC_MS_SOP 0xff91
#define JPC_MS_EPH 0xff92
#define JPC_MS_CRG 0xff63
#define JPC_MS_COM 0xff64
#define JPC_MS_CAP 0xff50  // capabilities of later parts of the standard
#define JPC_MS_CPF 0xff59  // corresponding profile (of a high-throughput stream)

// Pcap bit of the capabilities segment for Part 15 (high-throughput coding).
#define JPC_CAP_PART15 0x00020000u

// Fields of Ccap15, the Part 15 capabilities word.
#define JPC_CCAP15_HTSETS 0xc000u       // 0: HT code blocks only, 0x8000: HT and others in one stream,
                                        // 0xc000: code blocks of either kind (mixed mode)
#define JPC_CCAP15_MULTIHT 0x2000u      // more than one HT set in some code block
#define JPC_CCAP15_RGN 0x1000u          // ROI (RGN) used
#define JPC_CCAP15_HETEROGENEOUS 0x0800u  // the code-block style differs between components or tiles
#define JPC_CCAP15_IRREV 0x0020u        // irreversible transforms or quantisation used
#define JPC_CCAP15_MAGB 0x001fu         // magnitude bound B (coded)

// Capabilities (Rsiz) bits of SIZ that announce coding tools beyond Part 1.
#define JPC_SIZ_CAPS_HT 0x4000           // high-throughput code blocks
#define JPC_SIZ_CAPS_EXT 0x8000          // Part 2 extensions ...
#define JPC_SIZ_CAPS_EXTFEATURES 0x0fff  // ... of which these are used

// Limits of the parameter records.
#define JPC_MAXRLVLS 33     // resolution levels of a coding-style record
#define JPC_MAXCOMPS 16384  // components of an image
#define JPC_MAXPREC 38      // bits per sample

// Coding style (Scod, Scoc) bits.
#define JPC_COX_PRT 0x01  // precinct sizes follow
#define JPC_COD_SOP 0x02  // SOP marker segments may be used
#define JPC_COD_EPH 0x04  // EPH markers are used

// Code-block style bits beyond the six of Part 1 (JPC_COX_LAZY ...).
#define JPC_COX_HT 0x40           // high-throughput code blocks
#define JPC_COX_HTMIXED 0x80      // with JPC_COX_HT: a code block may use either block coder
#define JPC_COX_CBLKSTYMASK 0x3f  // the bits of Part 1

// Wavelet transforms (qmfbid).
#define JPC_COX_INS 0  // 9/7 irreversible
#define JPC_COX_RFT 1  // 5/3 reversible

// Quantisation styles and the packed step-size form.
#define JPC_QCX_NOQNT 0
#define JPC_QCX_SIQNT 1
#define JPC_QCX_SEQNT 2
#define JPC_QCX_GETEXPN(x) ((x) >> 11)
#define JPC_QCX_GETMANT(x) ((x) & 0x07ff)
#define JPC_QCX_EXPN(x) (((x) & 0x1f) << 11)
#define JPC_QCX_MANT(x) ((x) & 0x07ff)

struct jpc_cstate_t {
  uint16_t numcomps;  // from the latest SIZ read or written; 0 before
};

struct jpc_sot_t {
  uint16_t tileno;
  uint32_t len;  // tile-part length
  uint8_t partno;
  uint8_t numparts;
};

struct jpc_sizcomp_t {
  uint8_t prec;  // bits per sample
  uint8_t sgnd;  // 0 or 1
  uint8_t hsamp;
  uint8_t vsamp;
};

struct jpc_siz_t {
  uint16_t caps;
  uint32_t width;
  uint32_t height;
  uint32_t xoff;
  uint32_t yoff;
  uint32_t tilewidth;
  uint32_t tileheight;
  uint32_t tilexoff;
  uint32_t tileyoff;
  uint16_t numcomps;
  jpc_sizcomp_t *comps;  // owned, numcomps entries
};

struct jpc_coxrlvl_t {
  uint8_t parwidthval;  // precinct size exponents
  uint8_t parheightval;
};

struct jpc_coxcp_t {
  uint8_t csty;
  uint8_t numdlvls;
  uint8_t cblkwidthval;  // code-block size exponents minus 2
  uint8_t cblkheightval;
  uint8_t cblksty;
  uint8_t qmfbid;
  int numrlvls;  // numdlvls + 1
  jpc_coxrlvl_t rlvls[JPC_MAXRLVLS];
};

struct jpc_cod_t {
  uint8_t csty;
  uint8_t prg;
  uint16_t numlyrs;
  uint8_t mctrans;
  jpc_coxcp_t compparms;
};

struct jpc_coc_t {
  uint16_t compno;
  jpc_coxcp_t compparms;
};

struct jpc_rgn_t {
  uint16_t compno;
  uint8_t roisty;
  uint8_t roishift;
};

struct jpc_qcxcp_t {
  uint8_t qntsty;
  int numstepsizes;
  uint16_t *stepsizes;  // owned, numstepsizes entries
  uint8_t numguard;
};

struct jpc_qcd_t {
  jpc_qcxcp_t compparms;
};

struct jpc_qcc_t {
  uint16_t compno;
  jpc_qcxcp_t compparms;
};

struct jpc_pocpchg_t {
  uint8_t prgord;
  uint8_t rlvlnostart;
  uint8_t rlvlnoend;
  uint16_t compnostart;
  uint16_t compnoend;
  uint16_t lyrnoend;
};

struct jpc_poc_t {
  int numpchgs;
  jpc_pocpchg_t *pchgs;  // owned
};

struct jpc_ppm_t {
  uint8_t ind;
  uint16_t len;
  unsigned char *data;  // owned
};

struct jpc_ppt_t {
  uint8_t ind;
  uint32_t len;
  unsigned char *data;  // owned
};

struct jpc_sop_t {
  uint16_t seqno;
};

struct jpc_crgcomp_t {
  uint16_t hoff;
  uint16_t voff;
};

struct jpc_crg_t {
  int numcomps;
  jpc_crgcomp_t *comps;  // owned
};

struct jpc_com_t {
  uint16_t regid;
  uint16_t len;
  unsigned char *data;  // owned
};

struct jpc_unk_t {
  unsigned char *data;  // owned
  uint16_t len;
};

// Capabilities (CAP): Pcap, one bit for each part of the standard whose
// tools the stream uses (bit 31 - (part - 1)), and one Ccap word for each bit
// set, in the order of the parts.
#define JPC_CAP_MAXCCAPS 32
struct jpc_cap_t {
  uint32_t pcap;
  int numccaps;                      // the bits set in pcap
  uint16_t ccaps[JPC_CAP_MAXCCAPS];
};

// The Ccap word for part (2 .. 32) of a CAP record, or -1 when pcap does not
// have that part's bit.
int jpc_cap_ccap(const jpc_cap_t *cap, int part);

union jpc_msparms_t {
  int soc;
  jpc_sot_t sot;
  int sod;
  int eoc;
  jpc_siz_t siz;
  jpc_cod_t cod;
  jpc_coc_t coc;
  jpc_rgn_t rgn;
  jpc_qcd_t qcd;
  jpc_qcc_t qcc;
  jpc_poc_t poc;
  jpc_ppm_t ppm;
  jpc_ppt_t ppt;
  jpc_sop_t sop;
  int eph;
  jpc_crg_t crg;
  jpc_com_t com;
  jpc_cap_t cap;
  jpc_unk_t unk;
};

struct jpc_ms_t;

struct jpc_msops_t {
  void (*destroyparms)(jpc_ms_t *ms);
  int (*getparms)(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *in);
  int (*putparms)(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *out);
  int (*dumpparms)(jpc_ms_t *ms, FILE *out);
};

struct jpc_ms_t {
  uint16_t id;   // marker code
  uint16_t len;  // parameter bytes (length field minus 2); 0 without segment
  uint32_t off;  // free for the caller
  jpc_msparms_t parms;
  const jpc_msops_t *ops;
};

struct jpc_mstabent_t {
  int id;
  const char *name;
  jpc_msops_t ops;
};

// The marker table; the last entry (id -1, "UNKNOWN") catches every other code.
extern const jpc_mstabent_t jpc_mstab[];
const jpc_mstabent_t *jpc_mstab_lookup(int id);

jpc_cstate_t *jpc_cstate_create();
void jpc_cstate_destroy(jpc_cstate_t *cstate);

jpc_ms_t *jpc_ms_create(int type);
void jpc_ms_destroy(jpc_ms_t *ms);
int jpc_ms_dump(jpc_ms_t *ms, FILE *out);
// The dump of jpc_ms_dump() printed through lorq_eprintf(), so that it goes
// where the library's other messages go.
void jpc_ms_eprint(jpc_ms_t *ms);

// True for the marker codes that stand alone, without a length field.
inline bool jpc_ms_hasparms(unsigned id) {
  return !(id == JPC_MS_SOC || id == JPC_MS_SOD || id == JPC_MS_EOC || id == JPC_MS_EPH ||
           (id >= JPC_MS_INMIN && id <= JPC_MS_INMAX));
}

jpc_ms_t *jpc_getms(lorq_stream_t *in, jpc_cstate_t *cstate);
int jpc_putms(lorq_stream_t *out, jpc_cstate_t *cstate, jpc_ms_t *ms);


int jpc_getdata(lorq_stream_t *in, lorq_stream_t *out, long len);
int jpc_putdata(lorq_stream_t *out, lorq_stream_t *in, long len);

// Big-endian integers; 0 or -1.  A null val skips the value.  The stream
// layer's readers and writers (base/lorq_streambe.h) under the code
// stream's names.
int jpc_getuint8(lorq_stream_t *in, uint8_t *val);
int jpc_getuint16(lorq_stream_t *in, uint16_t *val);
int jpc_getuint32(lorq_stream_t *in, uint32_t *val);
int jpc_putuint8(lorq_stream_t *out, uint32_t val);
int jpc_putuint16(lorq_stream_t *out, uint32_t val);
int jpc_putuint32(lorq_stream_t *out, uint32_t val);

// ---------------------------------------------------------------------------
// CAP marker segment, writing (the encoder's minimal form)

// Ccap15 of the CAP segment: every code block HT, one HT set per block, no
// ROI, the same in every tile, irreversible transforms used (HTIRV) or not,
// and the magnitude bound B (jpc_cap15_magb).
#define JPC_CAP15_HTIRV 0x0020u

// The MAGB field (bits 0 to 4) for a bound of b magnitude bit planes.
inline uint16_t jpc_cap15_magb(int b) {
  if (b <= 8) return 0;
  if (b <= 27) return static_cast<uint16_t>(b - 8);
  return static_cast<uint16_t>(b <= 74 ? 19 + (b - 27 + 3) / 4 : 31);
}

// Writes a CAP segment with Pcap pcap and its numccap Ccap words. 0 or -1.
int jpc_putcap(lorq_stream_t *out, uint32_t pcap, const uint16_t *ccap, int numccap);
