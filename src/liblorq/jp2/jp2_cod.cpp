// JP2 boxes: reading, writing and dumping single boxes through the table of
// box types.  Contents of ordinary boxes are first copied into a memory
// stream holding exactly the box's bytes, so a parser can never read past
// its own box, and every count found in a box is checked against the number
// of bytes the box really has before anything is allocated for it.
#include "jp2/jp2_cod.h"

#include <array>
#include <climits>
#include <cstring>

#include "base/lorq_owners.h"
#include "base/lorq_streambe.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"

namespace {

// A box type as its four characters, for messages; others as '.'.
std::array<char, 5> boxtype_text(uint32_t type) {
  // The fifth element stays zero and ends the text. The array is returned by value, so the pointer
  // a caller takes with data() holds until its print call is over.
  std::array<char, 5> t{};
  for (int i = 0; i < 4; ++i) {
    // Shifts of 24, 16, 8 and 0 take the characters from the highest byte down, so 0x69686472
    // gives "ihdr".
    const char c = static_cast<char>((type >> (24 - 8 * i)) & 0xff);
    t[i] = c >= 0x20 && c < 0x7f ? c : '.';
  }
  return t;
}

// All or nothing: a short read becomes -1. A count of zero or less succeeds without touching buf,
// which may then be null.
int read_bytes(lorq_stream_t *in, void *buf, long n) {
  if (n <= 0) return 0;
  return lorq_stream_read(in, buf, static_cast<int>(n)) == n ? 0 : -1;
}

// Bytes in a stream that holds exactly the contents of one box and has been
// read from its start (the memory streams of jp2_box_get).
long bytes_left(jp2_box_t *box, lorq_stream_t *in) {
  // Relies on jp2_box_get() having rewound the memory stream, so that the position equals the
  // content bytes consumed. With datalen 20 and 6 bytes read, 14 are left.
  return static_cast<long>(box->datalen) - lorq_stream_tell(in);
}

// jP

int jp_getdata(jp2_box_t *box, lorq_stream_t *in) { return lorq_stream_getuint32(in, &box->data.jp.magic); }

int jp_putdata(jp2_box_t *box, lorq_stream_t *out) { return lorq_stream_putuint32(out, box->data.jp.magic); }

// ftyp

int ftyp_getdata(jp2_box_t *box, lorq_stream_t *in) {
  jp2_ftyp_t &f = box->data.ftyp;
  if (lorq_stream_getuint32(in, &f.majver) || lorq_stream_getuint32(in, &f.minver)) return -1;
  // Both reads above succeeded, so datalen is at least 8 and the subtraction cannot wrap. A
  // datalen of 20 gives (20 - 8) / 4 = 3 codes; one to three odd bytes at the end are ignored.
  uint32_t n = (box->datalen - 8) / 4;
  // Must come before the loop, which stores into compatcodes without a further bound.
  if (n > JP2_FTYP_MAXCOMPATCODES) return -1;
  f.numcompatcodes = n;
  for (uint32_t i = 0; i < n; ++i)
    if (lorq_stream_getuint32(in, &f.compatcodes[i])) return -1;
  return 0;
}

int ftyp_putdata(jp2_box_t *box, lorq_stream_t *out) {
  jp2_ftyp_t &f = box->data.ftyp;
  // The count may come from a caller rather than from ftyp_getdata(), so it is checked again
  // before it drives the loop.
  if (f.numcompatcodes > JP2_FTYP_MAXCOMPATCODES) return -1;
  if (lorq_stream_putuint32(out, f.majver) || lorq_stream_putuint32(out, f.minver)) return -1;
  for (uint32_t i = 0; i < f.numcompatcodes; ++i)
    if (lorq_stream_putuint32(out, f.compatcodes[i])) return -1;
  return 0;
}

// ihdr

int ihdr_getdata(jp2_box_t *box, lorq_stream_t *in) {
  jp2_ihdr_t &h = box->data.ihdr;
  // The || chain reads the fields in file order and stops at the first failure. Reordering the
  // terms would change the layout expected; bytes after the last field are ignored.
  if (lorq_stream_getuint32(in, &h.height) || lorq_stream_getuint32(in, &h.width) || lorq_stream_getuint16(in, &h.numcmpts) ||
      lorq_stream_getuint8(in, &h.bpc) || lorq_stream_getuint8(in, &h.comptype) || lorq_stream_getuint8(in, &h.csunk) ||
      lorq_stream_getuint8(in, &h.ipr))
    return -1;
  return 0;
}

int ihdr_putdata(jp2_box_t *box, lorq_stream_t *out) {
  jp2_ihdr_t &h = box->data.ihdr;
  if (lorq_stream_putuint32(out, h.height) || lorq_stream_putuint32(out, h.width) || lorq_stream_putuint16(out, h.numcmpts) ||
      lorq_stream_putuint8(out, h.bpc) || lorq_stream_putuint8(out, h.comptype) || lorq_stream_putuint8(out, h.csunk) ||
      lorq_stream_putuint8(out, h.ipr))
    return -1;
  return 0;
}

// bpcc

void bpcc_destroy(jp2_box_t *box) {
  lorq_free(box->data.bpcc.bpcs);
  box->data.bpcc.bpcs = nullptr;
}

int bpcc_getdata(jp2_box_t *box, lorq_stream_t *in) {
  jp2_bpcc_t &b = box->data.bpcc;
  // The box has no count of its own: each content byte describes one component, so datalen is the
  // count. It is set only once the array exists, so a non-zero numcmpts implies a non-null bpcs.
  b.numcmpts = 0;
  if (box->datalen == 0) return 0;
  if (!(b.bpcs = static_cast<uint8_t *>(lorq_malloc(box->datalen)))) return -1;
  b.numcmpts = box->datalen;
  // If this read fails, the array stays attached to the box and is freed by bpcc_destroy() when
  // jp2_box_get() drops the box.
  return read_bytes(in, b.bpcs, b.numcmpts);
}

int bpcc_putdata(jp2_box_t *box, lorq_stream_t *out) {
  jp2_bpcc_t &b = box->data.bpcc;
  // lorq_stream_write() takes an int count, hence the upper bound.
  if (b.numcmpts > INT_MAX || (b.numcmpts && !b.bpcs)) return -1;
  // The conditional binds more loosely than ||, so this reads as (empty or fully written) ? 0 :
  // -1.
  return b.numcmpts == 0 || lorq_stream_write(out, b.bpcs, static_cast<int>(b.numcmpts)) ==
                                static_cast<int>(b.numcmpts)
             ? 0
             : -1;
}

// colr

void colr_destroy(jp2_box_t *box) {
  lorq_free(box->data.colr.iccp);
  box->data.colr.iccp = nullptr;
}

int colr_getdata(jp2_box_t *box, lorq_stream_t *in) {
  jp2_colr_t &c = box->data.colr;
  if (lorq_stream_getuint8(in, &c.method) || lorq_stream_getuint8(in, &c.pri) || lorq_stream_getuint8(in, &c.approx)) return -1;
  switch (c.method) {
    case JP2_COLR_ENUM:
      // The helper's result is passed on as it is; jp2_box_get() treats any non-zero value as
      // failure.
      return lorq_stream_getuint32(in, &c.csid);
    case JP2_COLR_ICC: {
      // The three bytes just read lie inside the box, so this cannot wrap.
      uint32_t n = box->datalen - 3;
      if (n > INT_MAX) return -1;
      // The length is an int because the stream and dump calls below work from it; the test above
      // makes the cast lossless. An empty profile leaves iccp null with iccplen 0, which
      // colr_putdata() accepts.
      c.iccplen = static_cast<int>(n);
      if (n == 0) return 0;
      if (!(c.iccp = static_cast<uint8_t *>(lorq_malloc(n)))) return -1;
      return read_bytes(in, c.iccp, n);
    }
    default:
      // Other methods are not an error: the three leading fields are kept and the rest of the
      // contents is dropped.
      return 0;
  }
}

int colr_putdata(jp2_box_t *box, lorq_stream_t *out) {
  jp2_colr_t &c = box->data.colr;
  if (lorq_stream_putuint8(out, c.method) || lorq_stream_putuint8(out, c.pri) || lorq_stream_putuint8(out, c.approx)) return -1;
  switch (c.method) {
    case JP2_COLR_ENUM:
      return lorq_stream_putuint32(out, c.csid);
    case JP2_COLR_ICC:
      if (c.iccplen < 0 || (c.iccplen > 0 && !c.iccp)) return -1;
      return c.iccplen == 0 || lorq_stream_write(out, c.iccp, c.iccplen) == c.iccplen ? 0 : -1;
    default:
      return 0;
  }
}

void colr_dumpdata(jp2_box_t *box, FILE *out) {
  jp2_colr_t &c = box->data.colr;
  std::fprintf(out, "method=%d; pri=%d; approx=%d\n", c.method, c.pri, c.approx);
  // The test of iccp covers an empty profile, for which no memory was allocated.
  if (c.method == JP2_COLR_ENUM) {
    std::fprintf(out, "csid=%d\n", static_cast<int>(c.csid));
  } else if (c.method == JP2_COLR_ICC && c.iccp) {
    lorq_memdump(out, c.iccp, static_cast<size_t>(c.iccplen));
  }
}

// pclr

void pclr_destroy(jp2_box_t *box) {
  // Parsing can stop after bpc is allocated but before lutdata is, so either array may still be
  // null from the zeroed box.
  lorq_free(box->data.pclr.lutdata);
  lorq_free(box->data.pclr.bpc);
  box->data.pclr.lutdata = nullptr;
  box->data.pclr.bpc = nullptr;
}

int pclr_getdata(jp2_box_t *box, lorq_stream_t *in) {
  jp2_pclr_t &p = box->data.pclr;
  uint16_t numlutents;
  uint8_t numchans;
  // The counts are read into locals and copied to the box step by step, so that numchans is never
  // set without its bpc array.
  if (lorq_stream_getuint16(in, &numlutents) || lorq_stream_getuint8(in, &numchans)) return -1;
  // Without channels there is no table to read. Both arrays stay null, and pclr_dumpdata() stops
  // after the counts.
  if (numchans == 0) {
    p.numlutents = numlutents;
    return 0;
  }
  if (!(p.bpc = static_cast<uint8_t *>(lorq_malloc(numchans)))) return -1;
  p.numchans = numchans;
  if (read_bytes(in, p.bpc, numchans)) return -1;
  // Every entry has one value per channel of ceil(precision / 8) bytes; the
  // box must hold them all before the table is allocated.
  long rowbytes = 0;
  for (int j = 0; j < numchans; ++j) {
    // The masked bits hold the precision less one, and the JP2_BPC_SGND bit tested below marks
    // signed values. A precision of 10 takes (10 + 7) / 8 = 2 bytes.
    int prec = (p.bpc[j] & JP2_BPC_PRECMASK) + 1;
    if (prec > 32) return -1;  // a value must fit a 32-bit sample
    rowbytes += (prec + 7) / 8;
  }
  // The product cannot overflow: at most 255 channels of 4 bytes and 65535 entries make
  // 66,845,700. For three 8-bit channels and 256 entries the box must still hold 768 bytes.
  if (rowbytes * numlutents > bytes_left(box, in)) return -1;
  p.numlutents = numlutents;
  if (numlutents == 0) return 0;
  // One flat array, entry after entry, with the value of channel j of entry i at i * numchans + j.
  // pclr_dumpdata() uses the same indexing.
  if (!(p.lutdata = static_cast<int32_t *>(lorq_alloc2(static_cast<size_t>(numlutents) * numchans,
                                                         sizeof(int32_t)))))
    return -1;
  for (int i = 0; i < numlutents; ++i) {
    for (int j = 0; j < numchans; ++j) {
      int prec = (p.bpc[j] & JP2_BPC_PRECMASK) + 1;
      int nbytes = (prec + 7) / 8;
      uint64_t v = 0;
      for (int k = 0; k < nbytes; ++k) {
        int c = lorq_stream_getc(in);
        if (c < 0) return -1;
        // Values are stored high byte first: the bytes 0x01 0x02 give 0x0102.
        v = (v << 8) | static_cast<unsigned>(c);
      }
      // The shift is done in 64 bits so that a precision of 32 is still defined and gives the mask
      // 0xffffffff. Padding bits above the precision are cleared.
      uint64_t mask = (uint64_t{1} << prec) - 1;
      v &= mask;
      int64_t s = static_cast<int64_t>(v);
      // Sign extension: if the top bit of a signed value is set, 2 to the power of prec is
      // subtracted. For 8 bits, 0xfe is 254 and becomes 254 - 256 = -2.
      if ((p.bpc[j] & JP2_BPC_SGND) && (v >> (prec - 1)) & 1) s -= int64_t{1} << prec;
      // Only the low 32 bits are kept, so an unsigned 32-bit value with its top bit set is stored
      // as a negative number with the same bits.
      p.lutdata[i * numchans + j] = static_cast<int32_t>(static_cast<uint32_t>(s & 0xffffffff));
    }
  }
  return 0;
}

// Stands in the table for types that can be read but not written. A null putdata would not do:
// jp2_box_put() would then write the box with empty contents and report success.
int fail_putdata(jp2_box_t *, lorq_stream_t *) { return -1; }

void pclr_dumpdata(jp2_box_t *box, FILE *out) {
  jp2_pclr_t &p = box->data.pclr;
  std::fprintf(out, "numents=%d; numchans=%d\n", p.numlutents, p.numchans);
  if (!p.lutdata) return;
  for (int i = 0; i < p.numlutents; ++i)
    for (int j = 0; j < p.numchans; ++j)
      std::fprintf(out, "LUT[%d][%d]=%d\n", i, j, static_cast<int>(p.lutdata[i * p.numchans + j]));
}

// cmap

void cmap_destroy(jp2_box_t *box) {
  lorq_free(box->data.cmap.ents);
  box->data.cmap.ents = nullptr;
}

int cmap_getdata(jp2_box_t *box, lorq_stream_t *in) {
  jp2_cmap_t &m = box->data.cmap;
  // Four bytes per entry and no stored count, so the size of the box gives it: 12 bytes make 3
  // channels.
  uint32_t n = box->datalen / 4;
  if (n > 0xffff) return -1;  // channel numbers are 16-bit
  // The count stays zero until ents is allocated, so cmap_dumpdata() can loop on it without
  // testing the pointer.
  m.numchans = 0;
  if (n == 0) return 0;
  if (!(m.ents = static_cast<jp2_cmapent_t *>(lorq_alloc2(n, sizeof(jp2_cmapent_t))))) return -1;
  m.numchans = static_cast<uint16_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    jp2_cmapent_t &e = m.ents[i];
    if (lorq_stream_getuint16(in, &e.cmptno) || lorq_stream_getuint8(in, &e.map) || lorq_stream_getuint8(in, &e.pcol)) return -1;
  }
  return 0;
}

void cmap_dumpdata(jp2_box_t *box, FILE *out) {
  jp2_cmap_t &m = box->data.cmap;
  std::fprintf(out, "numchans = %d\n", m.numchans);
  for (int i = 0; i < m.numchans; ++i)
    std::fprintf(out, "cmptno=%d; map=%d; pcol=%d\n", m.ents[i].cmptno, m.ents[i].map, m.ents[i].pcol);
}

// cdef

void cdef_destroy(jp2_box_t *box) {
  lorq_free(box->data.cdef.ents);
  box->data.cdef.ents = nullptr;
}

int cdef_getdata(jp2_box_t *box, lorq_stream_t *in) {
  jp2_cdef_t &d = box->data.cdef;
  uint16_t n;
  if (lorq_stream_getuint16(in, &n)) return -1;
  // Unlike cmap, this box stores its count, which must agree with its size. Each entry is three
  // 16-bit fields: for n = 3, 18 bytes must follow the count. Surplus bytes are accepted.
  if (6L * n > bytes_left(box, in)) return -1;
  d.numchans = 0;
  if (n == 0) return 0;
  if (!(d.ents = static_cast<jp2_cdefchan_t *>(lorq_alloc2(n, sizeof(jp2_cdefchan_t))))) return -1;
  d.numchans = n;
  for (int i = 0; i < n; ++i) {
    jp2_cdefchan_t &e = d.ents[i];
    if (lorq_stream_getuint16(in, &e.channo) || lorq_stream_getuint16(in, &e.type) || lorq_stream_getuint16(in, &e.assoc)) return -1;
  }
  return 0;
}

int cdef_putdata(jp2_box_t *box, lorq_stream_t *out) {
  jp2_cdef_t &d = box->data.cdef;
  // Checked before the count is written, since the loop reads ents for every channel counted.
  if (d.numchans && !d.ents) return -1;
  if (lorq_stream_putuint16(out, d.numchans)) return -1;
  for (int i = 0; i < d.numchans; ++i) {
    jp2_cdefchan_t &e = d.ents[i];
    if (lorq_stream_putuint16(out, e.channo) || lorq_stream_putuint16(out, e.type) || lorq_stream_putuint16(out, e.assoc)) return -1;
  }
  return 0;
}

void cdef_dumpdata(jp2_box_t *box, FILE *out) {
  jp2_cdef_t &d = box->data.cdef;
  for (int i = 0; i < d.numchans; ++i)
    std::fprintf(out, "channo=%d; type=%d; assoc=%d\n", d.ents[i].channo, d.ents[i].type, d.ents[i].assoc);
}

// Each pointer is tested before it is called, so these types need no handlers. When such a box is
// ordinary, its contents are still taken from the input, then dropped.
constexpr jp2_boxops_t noops = {nullptr, nullptr, nullptr, nullptr, nullptr};

// The length comes before the type. End of input and a cut-off header both give -1, so a caller
// cannot tell them apart from this result.
int read_header(lorq_stream_t *in, uint32_t *lbox, uint32_t *tbox) {
  return lorq_stream_getuint32(in, lbox) || lorq_stream_getuint32(in, tbox) ? -1 : 0;
}

}  // namespace

// Adding a type means adding a row before the last one, whose null name ends the search. A row
// flagged JP2_BOX_SUPER or JP2_BOX_NODATA makes jp2_box_get() leave the contents unread in the
// input, where the caller continues.
const jp2_boxinfo_t jp2_boxinfos[] = {
    {static_cast<int>(JP2_BOX_JP), "JP", 0, {nullptr, nullptr, jp_getdata, jp_putdata, nullptr}},
    {static_cast<int>(JP2_BOX_FTYP), "FTYP", 0, {nullptr, nullptr, ftyp_getdata, ftyp_putdata, nullptr}},
    {static_cast<int>(JP2_BOX_JP2H), "JP2H", JP2_BOX_SUPER, noops},
    {static_cast<int>(JP2_BOX_IHDR), "IHDR", 0, {nullptr, nullptr, ihdr_getdata, ihdr_putdata, nullptr}},
    {static_cast<int>(JP2_BOX_BPCC), "BPCC", 0, {nullptr, bpcc_destroy, bpcc_getdata, bpcc_putdata, nullptr}},
    {static_cast<int>(JP2_BOX_COLR), "COLR", 0,
     {nullptr, colr_destroy, colr_getdata, colr_putdata, colr_dumpdata}},
    {static_cast<int>(JP2_BOX_PCLR), "PCLR", 0,
     {nullptr, pclr_destroy, pclr_getdata, fail_putdata, pclr_dumpdata}},
    {static_cast<int>(JP2_BOX_CMAP), "CMAP", 0,
     {nullptr, cmap_destroy, cmap_getdata, fail_putdata, cmap_dumpdata}},
    {static_cast<int>(JP2_BOX_CDEF), "CDEF", 0,
     {nullptr, cdef_destroy, cdef_getdata, cdef_putdata, cdef_dumpdata}},
    {static_cast<int>(JP2_BOX_RES), "RES", JP2_BOX_SUPER, noops},
    {static_cast<int>(JP2_BOX_RESC), "RESC", 0, noops},
    {static_cast<int>(JP2_BOX_RESD), "RESD", 0, noops},
    {static_cast<int>(JP2_BOX_JP2C), "JP2C", JP2_BOX_NODATA, noops},
    {static_cast<int>(JP2_BOX_JP2I), "JP2I", 0, noops},
    {static_cast<int>(JP2_BOX_XML), "XML", 0, noops},
    {static_cast<int>(JP2_BOX_UUID), "UUID", 0, noops},
    {static_cast<int>(JP2_BOX_UINF), "UINF", JP2_BOX_SUPER, noops},
    {static_cast<int>(JP2_BOX_ULST), "ULST", 0, noops},
    {static_cast<int>(JP2_BOX_URL), "URL", 0, noops},
    {0, nullptr, 0, noops},
};

// Used for types not in the table. Its name and ops are real, so users of box->info and box->ops
// need no null test.
const jp2_boxinfo_t jp2_boxinfo_unk = {0, "Unknown", 0, noops};

const jp2_boxinfo_t *jp2_boxinfolookup(int type) {
  // The loop ends on the null name, not on the type, so looking up type 0 also gives the unknown
  // row rather than the end row.
  for (const jp2_boxinfo_t *i = jp2_boxinfos; i->name; ++i)
    if (i->type == type) return i;
  return &jp2_boxinfo_unk;
}

jp2_box_t *jp2_box_create(int type) {
  // The zeroed memory matters: the destroy handlers free pointers in data that parsing may never
  // have set.
  auto *box = static_cast<jp2_box_t *>(lorq_calloc(1, sizeof(jp2_box_t)));
  if (!box) return nullptr;
  box->type = static_cast<uint32_t>(type);
  box->info = jp2_boxinfolookup(type);
  // Points into the static table, so the box does not own it and it is never freed.
  box->ops = &box->info->ops;
  if (box->ops->init) box->ops->init(box);
  return box;
}

void jp2_box_destroy(jp2_box_t *box) {
  if (!box) return;
  // Must run before the box is freed, because the handler reaches the arrays through it.
  if (box->ops->destroy) box->ops->destroy(box);
  lorq_free(box);
}

jp2_box_t *jp2_box_get(lorq_stream_t *in) {
  // The owner destroys the box on every early return below, including whatever a handler had
  // already allocated.
  lorq_owner<jp2_box_t, jp2_box_destroy> box(static_cast<jp2_box_t *>(lorq_calloc(1, sizeof(jp2_box_t))));
  if (!box) return nullptr;
  // Set before the first read, because jp2_box_destroy() follows box->ops. If the header read
  // fails, the owner would otherwise go through a null pointer.
  box->info = &jp2_boxinfo_unk;
  box->ops = &jp2_boxinfo_unk.ops;
  lorq::stream_ptr tmp;

  uint32_t lbox, tbox;
  if (read_header(in, &lbox, &tbox)) return nullptr;
  box->type = tbox;
  box->info = jp2_boxinfolookup(static_cast<int>(tbox));
  box->ops = &box->info->ops;
  box->len = lbox;
  bool ext = false;
  // A length field of 1 announces a 64-bit length after the type, read here as two halves.
  if (lbox == 1) {
    uint32_t hi, lo;
    if (lorq_stream_getuint32(in, &hi) || lorq_stream_getuint32(in, &lo)) return nullptr;
    if (hi) {
      lorq_eprintf("warning: cannot handle large 64-bit box length\n");
      // The largest 32-bit value stands in for the length. An ordinary box is then refused below,
      // as its datalen exceeds INT_MAX; a superbox or JP2C box is still returned with its header.
      box->len = 0xffffffff;
    } else {
      box->len = lo;
    }
    ext = true;
  }
  // A box must hold at least its own header; length 0 means "to the end".
  uint32_t hdrlen = JP2_BOX_HDRLEN(ext);
  // Length 0 is accepted only in the short form; an extended length of 0 is smaller than its
  // header and fails.
  if (ext ? box->len < hdrlen : (box->len > 0 && box->len < hdrlen)) return nullptr;
  box->datalen = box->len ? box->len - hdrlen : 0;

  if (!(box->info->flags & (JP2_BOX_SUPER | JP2_BOX_NODATA))) {
    // The contents of an ordinary box are read into memory; a box running to
    // the end of the file has no length to copy.
    if (box->len == 0 || box->datalen > INT_MAX || !(tmp = lorq::open_memory(nullptr, 0)) ||
        lorq_stream_copy(tmp.get(), in, static_cast<int>(box->datalen)) || lorq_stream_flush(tmp.get()) ||
        lorq_stream_rewind(tmp.get())) {
      // All the failures above share this message; only a zero length is told apart.
      lorq_eprintf("error: JP2 box \"%s\" %s\n", boxtype_text(box->type).data(),
                   box->len == 0 ? "without a length cannot be read" : "truncated or too large");
      lorq_eprintf("cannot copy box data\n");
      return nullptr;
    }
    // The copy has already moved the input to the next box, so a handler that reads less than its
    // contents, or a missing one, does not upset the boxes that follow.
    if (box->ops->getdata && box->ops->getdata(box.get(), tmp.get())) {
      lorq_eprintf("error: malformed JP2 box \"%s\"\n", boxtype_text(box->type).data());
      lorq_eprintf("cannot parse box data\n");
      return nullptr;
    }
  }
  if (lorq_getdbglevel() > 0) jp2_box_dump(box.get(), stderr);
  // Ownership passes to the caller, who releases the box with jp2_box_destroy().
  return box.release();
}

int jp2_box_put(jp2_box_t *box, lorq_stream_t *out) {
  lorq::stream_ptr tmp;
  // For superboxes and boxes without data only the header is written, so the caller must have set
  // box->len and writes the contents itself.
  const bool contents = !(box->info->flags & (JP2_BOX_SUPER | JP2_BOX_NODATA));
  if (contents) {
    // The length precedes the contents in the output, so they are built in memory first. A handler
    // that fails therefore leaves nothing in out.
    if (!(tmp = lorq::open_memory(nullptr, 0))) return -1;
    if (box->ops->putdata && box->ops->putdata(box, tmp.get())) return -1;
    if (lorq_stream_flush(tmp.get())) return -1;
    long n = lorq_stream_tell(tmp.get());
    if (n < 0 || n > static_cast<long>(UINT32_MAX) - 8) return -1;
    // The short 8-byte header is used: an IHDR box with 14 bytes of contents gets length 22. Any
    // values the caller had in len and datalen are replaced.
    box->len = static_cast<uint32_t>(n) + 8;
    box->datalen = static_cast<uint32_t>(n);
    // Without this the copy below would start at the end of the data and find nothing.
    if (lorq_stream_rewind(tmp.get())) return -1;
  }
  if (lorq_stream_putuint32(out, box->len) || lorq_stream_putuint32(out, box->type)) return -1;
  // A length of 8 means empty contents, with nothing to copy.
  if (contents && box->len > 8 && lorq_stream_copy(out, tmp.get(), static_cast<int>(box->len - 8))) return -1;
  return 0;
}

void jp2_box_dump(jp2_box_t *box, FILE *out) {
  std::fprintf(out, "JP2 box: ");
  // The name comes from the table row, so unlisted types print as "Unknown" and only the
  // hexadecimal value identifies them.
  std::fprintf(out, "type=%c%s%c (0x%08x); length=%d\n", '"', box->info->name, '"',
               static_cast<unsigned>(box->type), static_cast<int>(box->len));
  if (box->ops->dumpdata) box->ops->dumpdata(box, out);
}

jp2_cdefchan_t *jp2_cdef_lookup(jp2_cdef_t *cdef, int channo) {
  // The first entry wins if a channel is listed twice. The result points into ents, so it is valid
  // only while the box exists; null means the channel has no entry.
  for (int i = 0; i < cdef->numchans; ++i)
    if (cdef->ents[i].channo == channo) return &cdef->ents[i];
  return nullptr;
}
