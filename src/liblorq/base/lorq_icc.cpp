// ICC profiles: a header plus a table of reference-counted typed values,
// one per tag, read from and written to byte streams.
#include "lorq/lorq_icc.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"

namespace {

// Sizes in bytes of the header, of one tag table entry (signature, offset, length) and of the
// header's tail, which is skipped on reading and written as zeros. With the 4-byte tag count, the
// tables of a profile with n tags end at 128 + 4 + 12 * n, which is 240 for nine tags.
constexpr int HDRSIZE = 128;
constexpr int TAGENTSIZE = 12;
constexpr int RESERVEDSIZE = 44;
constexpr int MACDATASIZE = 67;
// Arrays whose size comes from a file are read in pieces of this many
// elements, so that a count larger than the data present costs no more
// memory than the data itself.
constexpr size_t READCHUNK = 65536;

// --- Big-endian primitives ----------------------------------------------

int getuint(lorq_stream_t *in, int n, uint64_t *val) {
  // n is at most 8, since more bytes would push the first ones out of the 64 bits. The bytes 0x01
  // 0x02 give 0x0102, and *val is set only when all n bytes were there.
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    int c = lorq_stream_getc(in);
    if (c == EOF) return -1;
    v = (v << 8) | static_cast<unsigned>(c);
  }
  *val = v;
  return 0;
}

int getu8(lorq_stream_t *in, uint8_t *v) {
  uint64_t t;
  if (getuint(in, 1, &t)) return -1;
  *v = static_cast<uint8_t>(t);
  return 0;
}
int getu16(lorq_stream_t *in, uint16_t *v) {
  uint64_t t;
  if (getuint(in, 2, &t)) return -1;
  *v = static_cast<uint16_t>(t);
  return 0;
}
int getu32(lorq_stream_t *in, uint32_t *v) {
  uint64_t t;
  if (getuint(in, 4, &t)) return -1;
  *v = static_cast<uint32_t>(t);
  return 0;
}
// The 32 bits are taken as two's complement: 0xffffffff gives -1.
int gets32(lorq_stream_t *in, int32_t *v) {
  uint32_t t;
  if (getu32(in, &t)) return -1;
  *v = static_cast<int32_t>(t);
  return 0;
}
int getu64(lorq_stream_t *in, uint64_t *v) { return getuint(in, 8, v); }

// Writes the most significant byte first: n = 2 and v = 0x0102 give 0x01, then 0x02. Bits above
// the low n bytes are dropped.
int putuint(lorq_stream_t *out, int n, uint64_t v) {
  for (int i = n - 1; i >= 0; --i)
    if (lorq_stream_putc(out, static_cast<int>((v >> (8 * i)) & 0xff)) == EOF) return -1;
  return 0;
}
int putu8(lorq_stream_t *out, uint64_t v) { return putuint(out, 1, v); }
int putu16(lorq_stream_t *out, uint64_t v) { return putuint(out, 2, v); }
int putu32(lorq_stream_t *out, uint64_t v) { return putuint(out, 4, v); }
int puts32(lorq_stream_t *out, int32_t v) { return putuint(out, 4, static_cast<uint32_t>(v)); }

int getxyz(lorq_stream_t *in, lorq_iccxyz_t *xyz) {
  return gets32(in, &xyz->x) || gets32(in, &xyz->y) || gets32(in, &xyz->z) ? -1 : 0;
}
int putxyz(lorq_stream_t *out, const lorq_iccxyz_t *xyz) {
  return puts32(out, xyz->x) || puts32(out, xyz->y) || puts32(out, xyz->z) ? -1 : 0;
}

// Skips `n` bytes, which may exceed what one gobble call takes.
int skip(lorq_stream_t *in, uint64_t n) {
  // A gobble count is an int, so a longer skip goes in steps of INT_MAX. A result other than the
  // count asked for is a failure.
  while (n > 0) {
    int k = n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (lorq_stream_gobble(in, k) != k) return -1;
    n -= static_cast<uint64_t>(k);
  }
  return 0;
}

int pad(lorq_stream_t *out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (lorq_stream_putc(out, 0) == EOF) return -1;
  return 0;
}

// Reads `count` big-endian values of `width` bytes into a new array of T,
// growing it as data arrive.  Null on failure (or for a count of zero, with
// *ok set).
template <class T>
T *readarray(lorq_stream_t *in, uint64_t count, int width, bool *ok) {
  *ok = false;
  // A null result alone cannot tell an empty array from a failure, so callers must test *ok and
  // not the pointer.
  if (count == 0) {
    *ok = true;
    return nullptr;
  }
  // Keeps the byte size of the whole array within size_t.
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  T *arr = nullptr;
  size_t cap = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // For 100000 elements the array first gets 65536 places and, once these are filled, the full
    // 100000.
    if (i == cap) {
      size_t ncap = static_cast<size_t>(std::min<uint64_t>(count, cap + READCHUNK));
      T *na = static_cast<T *>(lorq_realloc2(arr, ncap, sizeof(T)));
      if (!na) {
        // A failed growth leaves the old block in place, so it is released here before null is
        // returned.
        lorq_free(arr);
        return nullptr;
      }
      arr = na;
      cap = ncap;
    }
    uint64_t v;
    if (getuint(in, width, &v)) {
      lorq_free(arr);
      return nullptr;
    }
    arr[i] = static_cast<T>(v);
  }
  *ok = true;
  return arr;
}

template <class T>
int writearray(lorq_stream_t *out, const T *arr, uint64_t count, int width) {
  for (uint64_t i = 0; i < count; ++i)
    if (putuint(out, width, static_cast<uint64_t>(arr[i]))) return -1;
  return 0;
}

// x to the n by repeated multiplication (1 for n = 0); false on overflow.
bool ipow(uint64_t x, unsigned n, uint64_t *res) {
  // Overflow is caught at each step, so 255 to the power 255 ends with false at the ninth
  // multiplication instead of wrapping.
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i)
    if (__builtin_mul_overflow(r, x, &r)) return false;
  *res = r;
  return true;
}

// Rounds x up to a multiple of y and leaves multiples alone: for y = 4, 170 becomes 172 and 172
// stays.
uint64_t padtomult(uint64_t x, uint64_t y) { return (x + y - 1) / y * y; }

// --- "curv" ----------------------------------------------------------------

void curv_destroy(lorq_iccattrval_t *val) {
  lorq_free(val->data.curv.ents);
  val->data.curv.ents = nullptr;
  val->data.curv.numents = 0;
}

int curv_copy(lorq_iccattrval_t *, const lorq_iccattrval_t *) { return -1; }

int curv_input(lorq_iccattrval_t *val, lorq_stream_t *in, int cnt) {
  lorq_icccurv_t *curv = &val->data.curv;
  uint32_t n;
  if (getu32(in, &n)) return -1;
  // The tag must hold the count and exactly n two-byte entries: n = 256 needs cnt = 516, and n = 0
  // needs 4. Testing first means that a count at odds with the tag length allocates nothing.
  if (static_cast<uint64_t>(cnt) != 4 + 2 * static_cast<uint64_t>(n)) return -1;
  bool ok;
  uint16_t *ents = readarray<uint16_t>(in, n, 2, &ok);
  if (!ok) return -1;
  // Stored only once everything has been read, so after a failure the value is still the empty one
  // that lorq_iccattrval_create() made, and can be destroyed as such.
  curv->numents = n;
  curv->ents = ents;
  return 0;
}

int curv_getsize(const lorq_iccattrval_t *val) { return 4 + 2 * static_cast<int>(val->data.curv.numents); }

int curv_output(lorq_iccattrval_t *val, lorq_stream_t *out) {
  const lorq_icccurv_t *curv = &val->data.curv;
  if (putu32(out, curv->numents)) return -1;
  return writearray(out, curv->ents, curv->numents, 2);
}

// A single entry is a gamma with eight fraction bits, so 563 prints as 2.199219. Otherwise entries
// are fractions of 65535, and a long curve shows just its first and last three: 0, 1, 2, 7, 8 and
// 9 of ten.
void curv_dump(const lorq_iccattrval_t *val, FILE *out) {
  const lorq_icccurv_t *curv = &val->data.curv;
  std::fprintf(out, "number of entires = %d\n", static_cast<int>(curv->numents));
  if (curv->numents == 1) {
    std::fprintf(out, "gamma = %f\n", curv->ents[0] / 256.0);
    return;
  }
  for (uint32_t i = 0; i < curv->numents; ++i)
    if (i < 3 || i + 3 >= curv->numents)
      std::fprintf(out, "entry[%d] = %f\n", static_cast<int>(i), curv->ents[i] / 65535.0);
}

// --- "XYZ " ----------------------------------------------------------------

int xyz_input(lorq_iccattrval_t *val, lorq_stream_t *in, int cnt) {
  if (cnt != 12) return -1;
  return getxyz(in, &val->data.xyz);
}
int xyz_output(lorq_iccattrval_t *val, lorq_stream_t *out) { return putxyz(out, &val->data.xyz); }
int xyz_getsize(const lorq_iccattrval_t *) { return 12; }
void xyz_dump(const lorq_iccattrval_t *val, FILE *out) {
  const lorq_iccxyz_t *xyz = &val->data.xyz;
  // The components have 16 fraction bits: 65536 prints as 1.000000 and 32768 as 0.500000.
  std::fprintf(out, "(%f, %f, %f)\n", xyz->x / 65536.0, xyz->y / 65536.0, xyz->z / 65536.0);
}

// --- "desc" ----------------------------------------------------------------

void txtdesc_destroy(lorq_iccattrval_t *val) {
  lorq_icctxtdesc_t *d = &val->data.txtdesc;
  lorq_free(d->ascdata);
  lorq_free(d->ucdata);
  d->ascdata = nullptr;
  d->ucdata = nullptr;
  d->asclen = 0;
  d->uclen = 0;
}

int txtdesc_copy(lorq_iccattrval_t *, const lorq_iccattrval_t *) { return -1; }

// Reads into local arrays and fills the description at the very end. n is the size of the tag data
// and used the part accounted for so far; both text lengths are checked against n before their
// arrays are read.
int txtdesc_input(lorq_iccattrval_t *val, lorq_stream_t *in, int cnt) {
  lorq_icctxtdesc_t *d = &val->data.txtdesc;
  uint64_t n = static_cast<uint64_t>(cnt);
  char *asc = nullptr;
  uint8_t *uc = nullptr;
  // The value does not own the local arrays yet, so they are freed here. The description is
  // cleared so that a later destroy finds no pointers in it.
  auto fail = [&] {
    lorq_free(asc);
    lorq_free(uc);
    std::memset(d, 0, sizeof *d);
    return -1;
  };
  uint32_t asclen, uclangcode, uclen;
  uint16_t sccode;
  uint8_t maclen;
  bool ok;
  if (getu32(in, &asclen) || asclen < 1) return fail();
  // The ASCII text, the Unicode language code and count, and the Unicode
  // text must lie within the tag.
  uint64_t used = 12 + static_cast<uint64_t>(asclen);
  // The 12 covers the ASCII count, the language code and the Unicode count, four bytes each: an
  // asclen of 10 needs a tag of at least 22 bytes.
  if (used > n) return fail();
  asc = readarray<char>(in, asclen, 1, &ok);
  if (!ok) return fail();
  // Ends the text whatever its last byte was, so that strlen() below stays within the array. The
  // index is valid because asclen is at least 1.
  asc[asclen - 1] = '\0';
  if (getu32(in, &uclangcode) || getu32(in, &uclen)) return fail();
  // uclen counts two-byte units. The text is kept as raw bytes in file order and written back the
  // same way.
  used += 2 * static_cast<uint64_t>(uclen);
  if (used > n) return fail();
  uc = readarray<uint8_t>(in, 2 * static_cast<uint64_t>(uclen), 1, &ok);
  if (!ok) return fail();
  // The ScriptCode part (code, count and a 67-byte field) closes the tag.
  // Some writers cut the field short or drop the part altogether; what is
  // there is read and the rest is taken as zero; the count of a short field
  // is kept within the bytes present.
  uint64_t rest = n - used;
  sccode = 0;
  maclen = 0;
  uint8_t mac[MACDATASIZE] = {};
  // A full part has 2 + 1 + 67 = 70 bytes. With 23 left, the code and count are read, then 20
  // bytes of the field, and a count of 30 becomes 20. With 80 left, the last 10 are skipped,
  // because lorq_iccprof_load() relies on exactly cnt bytes being consumed.
  if (rest >= 2 && getu16(in, &sccode)) return fail();
  if (rest >= 3) {
    uint64_t avail = std::min<uint64_t>(rest - 3, MACDATASIZE);
    if (getu8(in, &maclen)) return fail();
    int k = static_cast<int>(avail);
    if (lorq_stream_read(in, mac, k) != k) return fail();
    if (avail < MACDATASIZE && maclen > avail) maclen = static_cast<uint8_t>(avail);
    if (skip(in, rest - 3 - avail)) return fail();
  } else if (skip(in, rest >= 2 ? rest - 2 : rest)) {
    return fail();
  }
  // The stored length follows the first zero byte, and text behind it is dropped: ten bytes with a
  // zero at index 4 give asclen 5. This agrees with the strlen() used for size and output.
  d->asclen = static_cast<uint32_t>(std::strlen(asc) + 1);
  d->ascdata = asc;
  d->uclangcode = uclangcode;
  d->uclen = uclen;
  d->ucdata = uc;
  d->sccode = sccode;
  d->maclen = maclen;
  std::memset(d->macdata, 0, sizeof d->macdata);
  std::memcpy(d->macdata, mac, MACDATASIZE);
  return 0;
}

int txtdesc_getsize(const lorq_iccattrval_t *val) {
  const lorq_icctxtdesc_t *d = &val->data.txtdesc;
  // The 83 bytes are everything but the two texts: 4 + 1 (terminator) + 4 + 4 + 2 + 1 + 67. The
  // sum must match what txtdesc_output() writes, since lorq_iccprof_save() fixes the offsets from
  // it beforehand. A tag read with a short ScriptCode part is therefore written at full length.
  return static_cast<int>(std::strlen(d->ascdata ? d->ascdata : "") + 2 * d->uclen + 83);
}

int txtdesc_output(lorq_iccattrval_t *val, lorq_stream_t *out) {
  const lorq_icctxtdesc_t *d = &val->data.txtdesc;
  const char *asc = d->ascdata ? d->ascdata : "";
  int len = static_cast<int>(std::strlen(asc));
  if (putu32(out, static_cast<uint32_t>(len + 1)) || lorq_stream_write(out, asc, len) != len ||
      putu8(out, 0) || putu32(out, d->uclangcode) || putu32(out, d->uclen))
    return -1;
  int uclen = static_cast<int>(2 * d->uclen);
  if (uclen > 0 && lorq_stream_write(out, d->ucdata, uclen) != uclen) return -1;
  if (putu16(out, d->sccode) || putu8(out, d->maclen)) return -1;
  // With a count of 0 the field goes out as zeros, whatever macdata holds.
  if (d->maclen == 0) return pad(out, MACDATASIZE);
  return lorq_stream_write(out, d->macdata, MACDATASIZE) == MACDATASIZE ? 0 : -1;
}

void txtdesc_dump(const lorq_iccattrval_t *val, FILE *out) {
  const lorq_icctxtdesc_t *d = &val->data.txtdesc;
  std::fprintf(out, "ascii = \"%s\"\n", d->ascdata ? d->ascdata : "");
  std::fprintf(out, "uclangcode = %d; uclen = %d\n", static_cast<int>(d->uclangcode),
               static_cast<int>(d->uclen));
  std::fprintf(out, "sccode = %d\n", d->sccode);
  std::fprintf(out, "maclen = %d\n", d->maclen);
}

// --- "text" ----------------------------------------------------------------

void txt_destroy(lorq_iccattrval_t *val) {
  lorq_free(val->data.txt.string);
  val->data.txt.string = nullptr;
}

// Gives val a string of its own, so that changing it leaves other alone. val is expected to be
// new, as its previous string is not freed.
int txt_copy(lorq_iccattrval_t *val, const lorq_iccattrval_t *other) {
  const char *s = other->data.txt.string ? other->data.txt.string : "";
  size_t n = std::strlen(s) + 1;
  char *t = static_cast<char *>(lorq_malloc(n));
  if (!t) return -1;
  std::memcpy(t, s, n);
  val->data.txt.string = t;
  return 0;
}

int txt_input(lorq_iccattrval_t *val, lorq_stream_t *in, int cnt) {
  if (cnt < 1) return -1;
  bool ok;
  char *s = readarray<char>(in, static_cast<uint64_t>(cnt), 1, &ok);
  if (!ok) return -1;
  // The last byte is forced to zero, so the length test fails exactly when an earlier byte is zero
  // too: with cnt = 4, a text of three characters and its terminator passes, while two characters
  // and two zeros are refused. What passes has a txt_getsize() equal to cnt.
  s[cnt - 1] = '\0';
  if (std::strlen(s) + 1 != static_cast<size_t>(cnt)) {
    lorq_free(s);
    return -1;
  }
  val->data.txt.string = s;
  return 0;
}

int txt_getsize(const lorq_iccattrval_t *val) {
  return static_cast<int>(std::strlen(val->data.txt.string ? val->data.txt.string : "") + 1);
}

int txt_output(lorq_iccattrval_t *val, lorq_stream_t *out) {
  const char *s = val->data.txt.string ? val->data.txt.string : "";
  int n = static_cast<int>(std::strlen(s));
  if (lorq_stream_write(out, s, n) != n) return -1;
  return putu8(out, 0);
}

void txt_dump(const lorq_iccattrval_t *val, FILE *out) {
  std::fprintf(out, "string = \"%s\"\n", val->data.txt.string ? val->data.txt.string : "");
}

// --- "mft1" and "mft2" -----------------------------------------------------

// Both lookup-table types share one layout; they differ in the width of the
// table values and in whether the table sizes are stored.
template <class Lut>
void lut_free(Lut *lut) {
  // intabs and outtabs hold just pointers to rows inside the two flat buffers, so the rows are not
  // freed one by one.
  lorq_free(lut->clut);
  lorq_free(lut->intabs);
  lorq_free(lut->intabsbuf);
  lorq_free(lut->outtabs);
  lorq_free(lut->outtabsbuf);
  // Clears the dimensions along with the pointers, so that no sizes remain for arrays that are
  // gone.
  std::memset(lut, 0, sizeof *lut);
}

template <class Lut>
Lut *lutof(lorq_iccattrval_t *val);
template <>
lorq_icclut8_t *lutof(lorq_iccattrval_t *val) { return &val->data.lut8; }
template <>
lorq_icclut16_t *lutof(lorq_iccattrval_t *val) { return &val->data.lut16; }

template <class Lut>
const Lut *lutof(const lorq_iccattrval_t *val) { return lutof<Lut>(const_cast<lorq_iccattrval_t *>(val)); }

// Derived from the element type of clut, so the width cannot disagree with the struct a template
// is used for.
template <class Lut>
constexpr bool is16 = sizeof(*Lut{}.clut) == 2;

template <class Lut>
void lut_destroy(lorq_iccattrval_t *val) { lut_free(lutof<Lut>(val)); }

int lut_copy(lorq_iccattrval_t *, const lorq_iccattrval_t *) { return -1; }

// The number of values of the colour lookup table and the size of the
// tag data after the type header; false if they do not fit.
template <class Lut>
bool lut_sizes(const Lut *lut, uint64_t *clutsize, uint64_t *datasize) {
  // g becomes clutlen to the power numinchans, times numoutchans. With 3 channels in and out,
  // clutlen 17 and 256-entry tables, that is 4913 * 3 = 14739 values; with 768 for each set of
  // tables the sum is 16275, giving 16315 bytes with one-byte values and 32594 with two-byte
  // values.
  uint64_t g;
  if (!ipow(lut->clutlen, lut->numinchans, &g) || __builtin_mul_overflow(g, lut->numoutchans, &g)) return false;
  uint64_t vals = static_cast<uint64_t>(lut->numintabents) * lut->numinchans + g +
                  static_cast<uint64_t>(lut->numouttabents) * lut->numoutchans;
  *clutsize = g;
  // Leaves room for the table entries and the doubling. If the sum above wrapped, g was too large
  // and is refused here. The fixed part is 4 bytes of counts and padding and 36 of matrix, plus 4
  // for the table sizes that the 16-bit form stores.
  if (g > (UINT64_MAX >> 4)) return false;
  *datasize = is16<Lut> ? 44 + 2 * vals : 40 + vals;
  return true;
}

// The fixed part is read first because the array sizes follow from it, and the total must equal
// cnt before an array is allocated. The arrays belong to the value as soon as they are read, so
// failures from then on go through lut_free().
template <class Lut>
int lut_input(lorq_iccattrval_t *val, lorq_stream_t *in, int cnt) {
  typedef std::remove_pointer_t<decltype(Lut{}.clut)> V;
  constexpr int W = sizeof(V);
  Lut *lut = lutof<Lut>(val);
  std::memset(lut, 0, sizeof *lut);
  uint8_t padbyte;
  if (getu8(in, &lut->numinchans) || getu8(in, &lut->numoutchans) || getu8(in, &lut->clutlen) ||
      getu8(in, &padbyte))
    return -1;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (gets32(in, &lut->e[i][j])) return -1;
  if constexpr (W == 2) {
    if (getu16(in, &lut->numintabents) || getu16(in, &lut->numouttabents)) return -1;
  } else {
    // The 8-bit form does not store these. Setting them lets the size and row computations serve
    // both forms.
    lut->numintabents = 256;
    lut->numouttabents = 256;
  }
  uint64_t clutsize, datasize;
  if (!lut_sizes(lut, &clutsize, &datasize) || datasize != static_cast<uint64_t>(cnt)) {
    std::memset(lut, 0, sizeof *lut);
    return -1;
  }
  bool ok1, ok2, ok3;
  uint64_t nin = static_cast<uint64_t>(lut->numintabents) * lut->numinchans;
  uint64_t nout = static_cast<uint64_t>(lut->numouttabents) * lut->numoutchans;
  // The order in the file is input tables, colour table, output tables. A failed read stops the
  // ones after it, and the short-circuit tests keep ok2 and ok3 from being looked at when they
  // were never set.
  lut->intabsbuf = readarray<V>(in, nin, W, &ok1);
  lut->clut = ok1 ? readarray<V>(in, clutsize, W, &ok2) : nullptr;
  lut->outtabsbuf = ok1 && ok2 ? readarray<V>(in, nout, W, &ok3) : nullptr;
  if (!ok1 || !ok2 || !ok3) {
    lut_free(lut);
    return -1;
  }
  // At least one place is requested even for zero channels, so that a null result can be taken as
  // a failure.
  lut->intabs = static_cast<V **>(lorq_alloc2(lut->numinchans ? lut->numinchans : 1, sizeof(V *)));
  lut->outtabs = static_cast<V **>(lorq_alloc2(lut->numoutchans ? lut->numoutchans : 1, sizeof(V *)));
  if (!lut->intabs || !lut->outtabs) {
    lut_free(lut);
    return -1;
  }
  // Row i starts at i * numintabents in the flat buffer: with 256 entries, row 2 starts at 512. If
  // the tables have no entries there is no buffer, and the row pointers are null.
  for (int i = 0; i < lut->numinchans; ++i)
    lut->intabs[i] = lut->intabsbuf ? &lut->intabsbuf[static_cast<size_t>(i) * lut->numintabents] : nullptr;
  for (int i = 0; i < lut->numoutchans; ++i)
    lut->outtabs[i] =
        lut->outtabsbuf ? &lut->outtabsbuf[static_cast<size_t>(i) * lut->numouttabents] : nullptr;
  return 0;
}

template <class Lut>
int lut_getsize(const lorq_iccattrval_t *val) {
  uint64_t clutsize, datasize;
  // The size must fit the int returned here; lorq_iccprof_save() takes a negative one as a
  // failure.
  if (!lut_sizes(lutof<Lut>(val), &clutsize, &datasize) || datasize > INT_MAX) return -1;
  return static_cast<int>(datasize);
}

template <class Lut>
int lut_output(lorq_iccattrval_t *val, lorq_stream_t *out) {
  constexpr int W = is16<Lut> ? 2 : 1;
  const Lut *lut = lutof<Lut>(val);
  uint64_t clutsize, datasize;
  if (!lut_sizes(lut, &clutsize, &datasize)) return -1;
  if (putu8(out, lut->numinchans) || putu8(out, lut->numoutchans) || putu8(out, lut->clutlen) ||
      putu8(out, 0))
    return -1;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (puts32(out, lut->e[i][j])) return -1;
  if constexpr (W == 2) {
    if (putu16(out, lut->numintabents) || putu16(out, lut->numouttabents)) return -1;
  }
  uint64_t nin = static_cast<uint64_t>(lut->numintabents) * lut->numinchans;
  uint64_t nout = static_cast<uint64_t>(lut->numouttabents) * lut->numoutchans;
  // An array may be missing only if its computed count is 0, otherwise writearray() would read
  // through a null pointer. Output uses the flat buffers and never the row pointers, so the rows
  // must still lie in them in order.
  if ((nin && !lut->intabsbuf) || (clutsize && !lut->clut) || (nout && !lut->outtabsbuf)) return -1;
  if (writearray(out, lut->intabsbuf, nin, W) || writearray(out, lut->clut, clutsize, W) ||
      writearray(out, lut->outtabsbuf, nout, W))
    return -1;
  return 0;
}

// Prints the dimensions and the matrix, whose elements have 16 fraction bits, and leaves out the
// table values.
template <class Lut>
void lut_dump(const lorq_iccattrval_t *val, FILE *out) {
  const Lut *lut = lutof<Lut>(val);
  std::fprintf(out, "numinchans=%d, numoutchans=%d, clutlen=%d\n", lut->numinchans, lut->numoutchans,
               lut->clutlen);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) std::fprintf(out, "e[%d][%d]=%f ", i, j, lut->e[i][j] / 65536.0);
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "numintabents=%d, numouttabents=%d\n", lut->numintabents, lut->numouttabents);
}

}  // namespace

// Maps type signatures to operations. lookupinfo() stops at the row with type 0, so new types go
// before it. Null destroy and copy suit data without pointers: lorq_iccattrval_allowmodify() then
// copies the data as it is. The input, output and getsize functions are called without a null test
// and must be present.
const lorq_iccattrvalinfo_t lorq_iccattrvalinfos[] = {
    {LORQ_ICC_TYPE_CURV, {curv_destroy, curv_copy, curv_input, curv_output, curv_getsize, curv_dump}},
    {LORQ_ICC_TYPE_XYZ, {nullptr, nullptr, xyz_input, xyz_output, xyz_getsize, xyz_dump}},
    {LORQ_ICC_TYPE_TXTDESC,
     {txtdesc_destroy, txtdesc_copy, txtdesc_input, txtdesc_output, txtdesc_getsize, txtdesc_dump}},
    {LORQ_ICC_TYPE_TXT, {txt_destroy, txt_copy, txt_input, txt_output, txt_getsize, txt_dump}},
    {LORQ_ICC_TYPE_LUT8,
     {lut_destroy<lorq_icclut8_t>, lut_copy, lut_input<lorq_icclut8_t>, lut_output<lorq_icclut8_t>,
      lut_getsize<lorq_icclut8_t>, lut_dump<lorq_icclut8_t>}},
    {LORQ_ICC_TYPE_LUT16,
     {lut_destroy<lorq_icclut16_t>, lut_copy, lut_input<lorq_icclut16_t>, lut_output<lorq_icclut16_t>,
      lut_getsize<lorq_icclut16_t>, lut_dump<lorq_icclut16_t>}},
    {0, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
};

// buf needs room for five bytes. Characters other than ASCII letters and digits are left out, so
// "XYZ " comes back as "XYZ", and different signatures can give the same text.
char *lorq_iccsigtostr(lorq_iccsig_t sig, char *buf) {
  char *p = buf;
  for (int i = 3; i >= 0; --i) {
    int c = static_cast<int>((sig >> (8 * i)) & 0xff);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) *p++ = static_cast<char>(c);
  }
  *p = '\0';
  return buf;
}

// --- Values ----------------------------------------------------------------

namespace {

// Null for a type not in the table: lorq_iccprof_load() passes over such a tag, while
// lorq_iccattrval_create() fails.
const lorq_iccattrvalinfo_t *lookupinfo(lorq_iccsig_t type) {
  for (const lorq_iccattrvalinfo_t *info = lorq_iccattrvalinfos; info->type; ++info)
    if (info->type == type) return info;
  return nullptr;
}

}  // namespace

lorq_iccattrval_t *lorq_iccattrval_create(lorq_iccsig_t type) {
  const lorq_iccattrvalinfo_t *info = lookupinfo(type);
  if (!info) return nullptr;
  // The zeroed memory provides the null pointers and zero counts that the input and destroy
  // functions count on.
  auto *val = static_cast<lorq_iccattrval_t *>(lorq_calloc(1, sizeof(lorq_iccattrval_t)));
  if (!val) return nullptr;
  val->refcnt = 1;
  val->type = type;
  val->ops = &info->ops;
  return val;
}

// Shares the value instead of copying it: the same pointer comes back with one more reference, and
// the new holder owes one lorq_iccattrval_destroy().
lorq_iccattrval_t *lorq_iccattrval_clone(lorq_iccattrval_t *val) {
  ++val->refcnt;
  return val;
}

void lorq_iccattrval_destroy(lorq_iccattrval_t *val) {
  if (!val) return;
  // Just the last holder frees, and the arrays of the type go before the struct that points to
  // them.
  if (--val->refcnt > 0) return;
  if (val->ops->destroy) val->ops->destroy(val);
  lorq_free(val);
}

// Makes *valp private to the caller. A sole holder keeps its value; otherwise a copy takes its
// place and the caller's reference to the old one is given up. On failure *valp and its reference
// stay as they were. A value obtained from a profile is held by the profile too, so the changed
// copy has to be put back with lorq_iccprof_setattr().
int lorq_iccattrval_allowmodify(lorq_iccattrval_t **valp) {
  lorq_iccattrval_t *old = *valp;
  if (old->refcnt < 2) return 0;
  lorq_iccattrval_t *nv = lorq_iccattrval_create(old->type);
  if (!nv) return -1;
  if (old->ops->copy) {
    if (old->ops->copy(nv, old)) {
      lorq_iccattrval_destroy(nv);
      return -1;
    }
  } else {
    nv->data = old->data;
  }
  lorq_iccattrval_destroy(old);
  *valp = nv;
  return 0;
}

void lorq_iccattrval_dump(const lorq_iccattrval_t *val, FILE *out) {
  char buf[5];
  std::fprintf(out, "refcnt = %d; type = 0x%08x %s\n", val->refcnt, static_cast<unsigned>(val->type),
               lorq_iccsigtostr(val->type, buf));
  if (val->ops->dump) val->ops->dump(val, out);
}

// --- Attribute tables ------------------------------------------------------

namespace {

constexpr int ATTRTAB_GROW = 32;

// The table is updated only after the allocation succeeded, so on failure it keeps its old array
// and limit.
int attrtab_resize(lorq_iccattrtab_t *tab, int maxattrs) {
  auto *na = static_cast<lorq_iccattr_t *>(lorq_realloc2(tab->attrs, static_cast<size_t>(maxattrs),
                                                         sizeof(lorq_iccattr_t)));
  if (!na) return -1;
  tab->attrs = na;
  tab->maxattrs = maxattrs;
  return 0;
}

lorq_iccattrtab_t *attrtab_create() {
  auto *tab = static_cast<lorq_iccattrtab_t *>(lorq_calloc(1, sizeof(lorq_iccattrtab_t)));
  if (!tab) return nullptr;
  if (attrtab_resize(tab, ATTRTAB_GROW)) {
    lorq_free(tab);
    return nullptr;
  }
  return tab;
}

// Gives up the table's reference and closes the gap, keeping the order: deleting index 1 of five
// moves three entries. The array does not shrink.
void attrtab_delete(lorq_iccattrtab_t *tab, int i) {
  lorq_iccattrval_destroy(tab->attrs[i].val);
  std::memmove(&tab->attrs[i], &tab->attrs[i + 1],
               static_cast<size_t>(tab->numattrs - i - 1) * sizeof(lorq_iccattr_t));
  --tab->numattrs;
}

// Deletes from the end, so that no entries have to be moved.
void attrtab_destroy(lorq_iccattrtab_t *tab) {
  if (!tab) return;
  while (tab->numattrs > 0) attrtab_delete(tab, tab->numattrs - 1);
  lorq_free(tab->attrs);
  lorq_free(tab);
}

// A negative i appends; otherwise the entries from i on move up by one. Growing is the one step
// that can fail and comes first, so on -1 no entry has moved and no reference was taken.
int attrtab_add(lorq_iccattrtab_t *tab, int i, lorq_iccsig_t name, lorq_iccattrval_t *val) {
  if (i < 0) i = tab->numattrs;
  if (tab->numattrs >= tab->maxattrs && attrtab_resize(tab, tab->maxattrs + ATTRTAB_GROW)) return -1;
  std::memmove(&tab->attrs[i + 1], &tab->attrs[i],
               static_cast<size_t>(tab->numattrs - i) * sizeof(lorq_iccattr_t));
  tab->attrs[i].name = name;
  tab->attrs[i].val = lorq_iccattrval_clone(val);
  ++tab->numattrs;
  return 0;
}

void attrtab_replace(lorq_iccattrtab_t *tab, int i, lorq_iccsig_t name, lorq_iccattrval_t *val) {
  // The new reference is taken before the old one is dropped. If both are the same value and the
  // table is its sole holder, the other order would free it before it is stored again.
  lorq_iccattrval_t *nv = lorq_iccattrval_clone(val);
  lorq_iccattrval_destroy(tab->attrs[i].val);
  tab->attrs[i].name = name;
  tab->attrs[i].val = nv;
}

int attrtab_lookup(const lorq_iccattrtab_t *tab, lorq_iccsig_t name) {
  for (int i = 0; i < tab->numattrs; ++i)
    if (tab->attrs[i].name == name) return i;
  return -1;
}

// The entries are copied but the values are shared, with one more reference apiece. Before
// changing one in place, a holder must go through lorq_iccattrval_allowmodify().
lorq_iccattrtab_t *attrtab_copy(const lorq_iccattrtab_t *src) {
  lorq_iccattrtab_t *tab = attrtab_create();
  if (!tab) return nullptr;
  for (int i = 0; i < src->numattrs; ++i)
    if (attrtab_add(tab, -1, src->attrs[i].name, src->attrs[i].val)) {
      attrtab_destroy(tab);
      return nullptr;
    }
  return tab;
}

void attrtab_dump(const lorq_iccattrtab_t *tab, FILE *out) {
  // Two buffers, because both names are used in the same fprintf() call.
  char b1[5], b2[5];
  std::fprintf(out, "numattrs=%d\n", tab->numattrs);
  std::fprintf(out, "---\n");
  for (int i = 0; i < tab->numattrs; ++i) {
    // Borrowed, so that the dump shows the holders' count.
    lorq_iccsig_t name = tab->attrs[i].name;
    const lorq_iccattrval_t *val = tab->attrs[i].val;
    std::fprintf(out, "attrno=%d; attrname=\"%s\"(0x%08x); attrtype=\"%s\"(0x%08x)\n", i,
                 lorq_iccsigtostr(name, b1), static_cast<unsigned>(name), lorq_iccsigtostr(val->type, b2),
                 static_cast<unsigned>(val->type));
    lorq_iccattrval_dump(val, out);
    std::fprintf(out, "---\n");
  }
}

// --- Header and tag table --------------------------------------------------

int gethdr(lorq_stream_t *in, lorq_icchdr_t *hdr) {
  // The order of the reads is the file layout: 84 bytes of fields and 44 skipped ones make up
  // HDRSIZE, from which lorq_iccprof_load() works out its position.
  lorq_icctime_t *t = &hdr->ctime;
  if (getu32(in, &hdr->size) || getu32(in, &hdr->cmmtype) || getu32(in, &hdr->version) ||
      getu32(in, &hdr->clas) || getu32(in, &hdr->colorspc) || getu32(in, &hdr->refcolorspc) ||
      getu16(in, &t->year) || getu16(in, &t->month) || getu16(in, &t->day) || getu16(in, &t->hour) ||
      getu16(in, &t->min) || getu16(in, &t->sec) || getu32(in, &hdr->magic) || getu32(in, &hdr->platform) ||
      getu32(in, &hdr->flags) || getu32(in, &hdr->maker) || getu32(in, &hdr->model) ||
      getu64(in, &hdr->attr) || getu32(in, &hdr->intent) || getxyz(in, &hdr->illum) ||
      getu32(in, &hdr->creator) || skip(in, RESERVEDSIZE))
    return -1;
  return 0;
}

int puthdr(lorq_stream_t *out, const lorq_icchdr_t *hdr) {
  const lorq_icctime_t *t = &hdr->ctime;
  // Mirrors gethdr() field by field, so a change to one needs the same change in the other.
  if (putu32(out, hdr->size) || putu32(out, hdr->cmmtype) || putu32(out, hdr->version) ||
      putu32(out, hdr->clas) || putu32(out, hdr->colorspc) || putu32(out, hdr->refcolorspc) ||
      putu16(out, t->year) || putu16(out, t->month) || putu16(out, t->day) || putu16(out, t->hour) ||
      putu16(out, t->min) || putu16(out, t->sec) || putu32(out, hdr->magic) || putu32(out, hdr->platform) ||
      putu32(out, hdr->flags) || putu32(out, hdr->maker) || putu32(out, hdr->model) ||
      putuint(out, 8, hdr->attr) || putu32(out, hdr->intent) || putxyz(out, &hdr->illum) ||
      putu32(out, hdr->creator) || pad(out, RESERVEDSIZE))
    return -1;
  return 0;
}

void tagtab_free(lorq_icctagtab_t *tab) {
  lorq_free(tab->ents);
  tab->ents = nullptr;
  tab->numents = 0;
}

int gettagtab(lorq_stream_t *in, lorq_icctagtab_t *tab) {
  uint32_t n;
  if (getu32(in, &n)) return -1;
  lorq_icctagtabent_t *ents = nullptr;
  uint32_t cap = 0;
  // The count comes from the data, so the array grows by at most 1024 entries at a time: 3000
  // entries take steps of 1024, 2048 and 3000. A count far beyond the data fails at the first
  // missing entry and not in one huge allocation.
  for (uint32_t i = 0; i < n; ++i) {
    if (i == cap) {
      uint32_t ncap = static_cast<uint32_t>(std::min<uint64_t>(n, static_cast<uint64_t>(cap) + 1024));
      auto *ne = static_cast<lorq_icctagtabent_t *>(lorq_realloc2(ents, ncap, sizeof(lorq_icctagtabent_t)));
      if (!ne) {
        lorq_free(ents);
        return -1;
      }
      ents = ne;
      cap = ncap;
    }
    lorq_icctagtabent_t *e = &ents[i];
    if (getu32(in, &e->tag) || getu32(in, &e->off) || getu32(in, &e->len)) {
      lorq_free(ents);
      return -1;
    }
    // These two serve lorq_iccprof_save(), which fills them in a table of its own.
    e->data = nullptr;
    e->first = nullptr;
  }
  // The table takes over the array only when it is complete, so the failures above free it
  // themselves.
  tab->numents = n;
  tab->ents = ents;
  return 0;
}

int puttagtab(lorq_stream_t *out, const lorq_icctagtab_t *tab) {
  if (putu32(out, tab->numents)) return -1;
  for (uint32_t i = 0; i < tab->numents; ++i) {
    const lorq_icctagtabent_t *e = &tab->ents[i];
    if (putu32(out, e->tag) || putu32(out, e->off) || putu32(out, e->len)) return -1;
  }
  return 0;
}

lorq_iccprof_t *iccprof_create() {
  auto *prof = static_cast<lorq_iccprof_t *>(lorq_calloc(1, sizeof(lorq_iccprof_t)));
  if (!prof) return nullptr;
  if (!(prof->attrtab = attrtab_create())) {
    lorq_free(prof);
    return nullptr;
  }
  return prof;
}

}  // namespace

// --- Profiles --------------------------------------------------------------

void lorq_iccprof_destroy(lorq_iccprof_t *prof) {
  if (!prof) return;
  attrtab_destroy(prof->attrtab);
  tagtab_free(&prof->tagtab);
  lorq_free(prof);
}

lorq_iccprof_t *lorq_iccprof_load(lorq_stream_t *in) {
  lorq_iccprof_t *prof = iccprof_create();
  if (!prof) return nullptr;
  // The value being read, while this function holds a reference to it. fail() releases it together
  // with the profile, so it must be null whenever that reference has been given up.
  lorq_iccattrval_t *val = nullptr;
  auto fail = [&]() -> lorq_iccprof_t * {
    lorq_iccattrval_destroy(val);
    lorq_iccprof_destroy(prof);
    return nullptr;
  };
  if (gethdr(in, &prof->hdr)) {
    lorq_eprintf("error: ICC profile cut short in its header\ncannot get header\n");
    return fail();
  }
  if (gettagtab(in, &prof->tagtab)) {
    lorq_eprintf("error: ICC profile cut short in its tag table\ncannot get tab table\n");
    return fail();
  }
  lorq_icctagtab_t *tab = &prof->tagtab;
  // In order of offset the data can be read in one forward pass, and tags that share data come
  // next to each other. The stable sort keeps those in table order.
  std::stable_sort(tab->ents, tab->ents + tab->numents,
                   [](const lorq_icctagtabent_t &a, const lorq_icctagtabent_t &b) { return a.off < b.off; });

  uint64_t curoff = HDRSIZE + 4 + static_cast<uint64_t>(TAGENTSIZE) * tab->numents;
  uint64_t prevoff = 0;
  lorq_iccattrval_t *prevval = nullptr;  // borrowed: the table holds it
  for (uint32_t i = 0; i < tab->numents; ++i) {
    const lorq_icctagtabent_t *e = &tab->ents[i];
    // An entry at the offset of the one before shares its data: the tag gets another reference to
    // prevval, and its own length is not looked at. After an unknown type prevval is null, so its
    // sharers are passed over as well, as is an offset of 0, which equals the initial prevoff.
    if (e->off == prevoff) {
      if (prevval && lorq_iccprof_setattr(prof, e->tag, prevval)) return fail();
      continue;
    }
    if (e->off > curoff) {
      if (skip(in, e->off - curoff)) return fail();
      curoff = e->off;
    } else if (e->off < curoff) {
      // The data would begin inside the tables or what has already been read, and the stream is
      // only read forwards.
      return fail();
    }
    prevoff = curoff;
    uint32_t type, reserved;
    if (getu32(in, &type) || getu32(in, &reserved)) return fail();
    curoff += 8;
    if (!lookupinfo(type)) {
      // A tag of unknown type is left out without failing the load. Just its 8 bytes of type and
      // reserved word have been consumed; the rest is skipped as a gap if another entry follows at
      // a later offset.
      prevval = nullptr;
      continue;
    }
    // The length includes the 8 bytes just read, and what remains must fit the int that the input
    // functions take.
    if (e->len < 8 || e->len - 8 > static_cast<uint32_t>(INT_MAX)) return fail();
    int cnt = static_cast<int>(e->len - 8);
    if (!(val = lorq_iccattrval_create(type))) return fail();
    if (val->ops->input(val, in, cnt)) return fail();
    // Correct only because a successful input consumes exactly cnt bytes. A new type has to do the
    // same, or the values after it are read from the wrong place.
    curoff += static_cast<uint64_t>(cnt);
    if (lorq_iccprof_setattr(prof, e->tag, val)) return fail();
    prevval = val;
    // The table has its own reference by now, which also keeps prevval alive for sharers. Setting
    // val to null stops fail() from releasing it a second time.
    lorq_iccattrval_destroy(val);
    val = nullptr;
  }
  return prof;
}

lorq_iccprof_t *lorq_iccprof_createfrombuf(const unsigned char *buf, int len) {
  if (!buf || len < 0) return nullptr;
  // The memory stream only reads here, never writes into the buffer.
  lorq_stream_t *in = lorq_stream_memopen(reinterpret_cast<char *>(const_cast<unsigned char *>(buf)), len);
  if (!in) return nullptr;
  // Values are read into memory of their own, so the profile does not need the stream or buf
  // afterwards.
  lorq_iccprof_t *prof = lorq_iccprof_load(in);
  lorq_stream_close(in);
  return prof;
}

lorq_iccprof_t *lorq_iccprof_createfromclrspc(lorq_clrspc_t clrspc) {
  // The two built-in profiles are parsed anew on each call, so the caller gets a separate profile
  // to change and destroy. Other colour spaces give null.
  switch (clrspc) {
    case LORQ_CLRSPC_SRGB:
      return lorq_iccprof_createfrombuf(lorq_iccprofdata_srgb, lorq_iccprofdata_srgblen);
    case LORQ_CLRSPC_SGRAY:
      return lorq_iccprof_createfrombuf(lorq_iccprofdata_sgray, lorq_iccprofdata_sgraylen);
    default:
      return nullptr;
  }
}

// Works in two passes: the first asks the values for their sizes and fixes the offsets, the second
// writes header, table and data to match. The new tag table and size are stored in prof before
// writing, so they stay even if the output fails.
int lorq_iccprof_save(lorq_iccprof_t *prof, lorq_stream_t *out) {
  const lorq_iccattrtab_t *attrs = prof->attrtab;
  uint32_t n = static_cast<uint32_t>(attrs->numattrs);
  lorq_icctagtab_t tab{};
  if (n > 0 && !(tab.ents = static_cast<lorq_icctagtabent_t *>(lorq_alloc2(n, sizeof(lorq_icctagtabent_t)))))
    return -1;
  tab.numents = n;
  uint64_t off = HDRSIZE + 4 + static_cast<uint64_t>(TAGENTSIZE) * n;
  for (uint32_t i = 0; i < n; ++i) {
    lorq_icctagtabent_t *e = &tab.ents[i];
    lorq_iccattrval_t *val = attrs->attrs[i].val;
    e->tag = attrs->attrs[i].name;
    e->data = val;
    e->first = nullptr;
    // Names that hold the same value object share one copy of the data, as they do after loading.
    // The comparison is by address, so equal contents in separate objects are written separately.
    // Taking the earliest match makes first point to an entry that has data of its own.
    for (uint32_t j = 0; j < i; ++j)
      if (tab.ents[j].data == val) {
        e->first = &tab.ents[j];
        break;
      }
    if (e->first) {
      e->off = e->first->off;
      e->len = e->first->len;
      continue;
    }
    int size = val->ops->getsize(val);
    uint64_t len = static_cast<uint64_t>(size) + 8;
    if (size < 0 || off + len > UINT32_MAX) {
      lorq_free(tab.ents);
      return -1;
    }
    e->off = static_cast<uint32_t>(off);
    e->len = static_cast<uint32_t>(len);
    off += len;
    // A value that follows starts on a multiple of 4: a one-entry curve at 156 takes 8 + 6 bytes
    // and ends at 170, so the next one starts at 172. If the last entry has its own data, no
    // padding comes after it.
    if (i + 1 < n) off = padtomult(off, 4);
  }
  // Any trailing sharing entries do not move the end of the data.
  tagtab_free(&prof->tagtab);
  // The profile owns the array from here on. tab still points to it for the loops below, so the
  // error returns after this line must not free it.
  prof->tagtab = tab;
  prof->hdr.size = static_cast<uint32_t>(off);

  if (puthdr(out, &prof->hdr) || puttagtab(out, &prof->tagtab)) return -1;
  uint64_t pos = HDRSIZE + 4 + static_cast<uint64_t>(TAGENTSIZE) * n;
  for (uint32_t i = 0; i < n; ++i) {
    const lorq_icctagtabent_t *e = &tab.ents[i];
    if (e->first) continue;
    auto *val = static_cast<lorq_iccattrval_t *>(e->data);
    if (putu32(out, val->type) || putu32(out, 0) || val->ops->output(val, out)) return -1;
    pos += e->len;
    // Zeros fill the gap up to the next entry with data of its own, or up to the end of the
    // profile if there is none: two bytes for a value that ends at 170 before one at 172.
    uint64_t next = prof->hdr.size;
    for (uint32_t j = i + 1; j < n; ++j)
      if (!tab.ents[j].first) {
        next = tab.ents[j].off;
        break;
      }
    if (next < pos || pad(out, next - pos)) return -1;
    pos = next;
  }
  return 0;
}

lorq_iccprof_t *lorq_iccprof_copy(const lorq_iccprof_t *prof) {
  auto *copy = static_cast<lorq_iccprof_t *>(lorq_calloc(1, sizeof(lorq_iccprof_t)));
  if (!copy) return nullptr;
  // The tag table stays empty in the copy, because lorq_iccprof_save() builds it from the
  // attributes.
  copy->hdr = prof->hdr;
  if (!(copy->attrtab = attrtab_copy(prof->attrtab))) {
    lorq_free(copy);
    return nullptr;
  }
  return copy;
}

int lorq_iccprof_gethdr(const lorq_iccprof_t *prof, lorq_icchdr_t *hdr) {
  *hdr = prof->hdr;
  return 0;
}

int lorq_iccprof_sethdr(lorq_iccprof_t *prof, const lorq_icchdr_t *hdr) {
  // The size given here does not last: lorq_iccprof_save() replaces it with the computed one.
  prof->hdr = *hdr;
  return 0;
}

// The caller gets a reference of its own and must release it with lorq_iccattrval_destroy(). Null
// means that the profile has no such tag.
lorq_iccattrval_t *lorq_iccprof_getattr(const lorq_iccprof_t *prof, lorq_iccsig_t name) {
  int i = attrtab_lookup(prof->attrtab, name);
  if (i < 0) return nullptr;
  return lorq_iccattrval_clone(prof->attrtab->attrs[i].val);
}

// Replaces in place, appends a new name, or deletes when val is null; deleting an absent name
// succeeds. The table takes its own reference, so the caller still has to release the one it
// holds. The resulting order is the one in which lorq_iccprof_save() writes the tags.
int lorq_iccprof_setattr(lorq_iccprof_t *prof, lorq_iccsig_t name, lorq_iccattrval_t *val) {
  lorq_iccattrtab_t *tab = prof->attrtab;
  int i = attrtab_lookup(tab, name);
  if (i >= 0) {
    if (val)
      attrtab_replace(tab, i, name, val);
    else
      attrtab_delete(tab, i);
    return 0;
  }
  if (!val) return 0;
  return attrtab_add(tab, -1, name, val);
}

void lorq_iccprof_dump(const lorq_iccprof_t *prof, FILE *out) { attrtab_dump(prof->attrtab, out); }
