// Helpers shared by the encoder and option-text harnesses: a reader that
// takes decisions from the fuzz input, the option tags of every codec, and
// the building of option texts from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_opts.h"
#include "lorq/lorq_stream.h"

namespace lorq_fuzz {

// Takes bytes from the front of the input; past its end every read is 0,
// so that each input, however short, is one complete run.
class Bytes {
 public:
  Bytes(const uint8_t *data, size_t size) : p_(data), n_(size) {}
  uint8_t u8() {
    if (!n_) return 0;
    --n_;
    return *p_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
  // A value in lo .. hi (hi - lo below 2^16).
  int range(int lo, int hi) {
    const unsigned span = static_cast<unsigned>(hi - lo) + 1;
    const unsigned v = span > 256 ? (unsigned{u8()} << 8 | u8()) : u8();
    return lo + static_cast<int>(v % span);
  }
  // True with probability 1/n.
  bool one_in(int n) { return u8() % n == 0; }
  size_t left() const { return n_; }
  const uint8_t *rest() const { return p_; }

 private:
  const uint8_t *p_;
  size_t n_;
};

// The option tags of one codec's decoder and encoder.
struct CodecTags {
  std::string name;
  std::vector<const char *> dec;
  std::vector<const char *> enc;
};

// The tags of the codec named `name`, from the options the library
// publishes for it ("maxsamples" first among the decoder's), and the tag
// the JP2 encoder passes to the code-stream encoder; null for an unknown
// format.  Needs lorq_init().
inline const CodecTags *tags_of(const std::string &name) {
  static std::deque<CodecTags> cache;  // the pointers handed out stay valid
  for (const CodecTags &t : cache)
    if (t.name == name) return &t;
  const int fmt = lorq_image_strtofmt(name.c_str());
  if (fmt < 0) return nullptr;
  CodecTags t{name, {}, {}};
  for (int enc = 0; enc < 2; ++enc)
    for (int i = 0; const lorq_optinfo_t *o = lorq_image_optinfo(fmt, enc, i); ++i)
      (enc ? t.enc : t.dec).push_back(o->name);
  if (name == "jp2" || name == "jpc") t.enc.push_back("_jp2overhead");
  cache.push_back(t);
  return &cache.back();
}

// Values for any tag: plausible ones, keywords of the codecs, and the
// extremes of the number parsers.
inline const std::vector<const char *> &option_values() {
  static const std::vector<const char *> values = {
      "",       "0",      "1",       "2",      "3",         "4",          "5",          "6",
      "7",      "8",      "16",      "32",     "33",        "64",         "100",        "101",
      "1024",   "4096",   "65535",   "65536",  "-1",        "-5",         "2147483647", "2147483648",
      "-2147483648",      "9223372036854775807",            "99999999999999999999",     "0x10",
      "010",    "+3",     " 3",      "3x",     "0.5",       "0.01",       "1e-9",       "1e308",
      "1e309",  "nan",    "inf",     "-inf",   "-0",        "0.1,0.2,0.5","0.5,0.1",    "1,2,3",
      "0,0,0",  ",",      "1,",      "int",    "real",      "lrcp",       "rlcp",       "rpcl",
      "pcrl",   "cprl",   "none",    "lzw",    "deflate",   "LZW",        "ascii",      "yes",
      "on",     "0,0",    "1,1,2,2", "0,0,1,1","4,4,8,8",   "-1,0,1,1",   "auto",       "1024,1",
      "abc",    "=",      "==",      "1=2",
  };
  return values;
}

// One option item of a generated text.
struct Item {
  std::string tag;
  std::string val;
  bool has_val;
};

// Up to `maxitems` items from the input: mostly tags from `tags`, some
// foreign or broken ones; values from option_values() or small numbers.
inline std::vector<Item> make_items(Bytes &b, const std::vector<const char *> &tags, int maxitems) {
  static const char *const foreign[] = {"maxsamples", "threads", "bogus", "", "MODE", "rate ", "x"};
  std::vector<Item> items;
  const int n = b.range(0, maxitems);
  for (int i = 0; i < n; ++i) {
    Item it;
    const uint8_t pick = b.u8();
    if (!tags.empty() && pick % 8 != 0)
      it.tag = tags[(pick / 8) % tags.size()];
    else
      it.tag = foreign[pick / 8 % (sizeof foreign / sizeof foreign[0])];
    const uint8_t v = b.u8();
    it.has_val = v % 16 != 0;
    if (v % 4 == 1) {
      it.val = std::to_string(b.range(0, 300) - 20);
    } else {
      const auto &vals = option_values();
      it.val = vals[b.u8() % vals.size()];
    }
    items.push_back(it);
  }
  return items;
}

// The option text of `items`, with separators chosen by the input.
inline std::string join_items(Bytes &b, const std::vector<Item> &items) {
  static const char seps[] = {' ', '\n', '\t', ' '};
  std::string s;
  for (const Item &it : items) {
    if (!s.empty()) s += seps[b.u8() % 4];
    s += it.tag;
    if (it.has_val) s += "=" + it.val;
  }
  return s;
}

// The formats with both a decoder and an encoder, one entry per id.
inline std::vector<const lorq_image_fmtinfo_t *> codecs() {
  std::vector<const lorq_image_fmtinfo_t *> v;
  for (int i = 0; i < lorq_image_numfmts; ++i) {
    const lorq_image_fmtinfo_t *f = &lorq_image_fmtinfos[i];
    if (!f->ops.decode || !f->ops.encode) continue;
    bool seen = false;
    for (const auto *g : v) seen = seen || g->id == f->id;
    if (!seen) v.push_back(f);
  }
  return v;
}

// The library's messages are dropped unless LORQ_FUZZ_VERBOSE is set: a
// fuzzer runs many thousand refusals a second.
inline void quiet_messages() {
  if (std::getenv("LORQ_FUZZ_VERBOSE")) return;
  lorq_msgsink_t sink{[](void *, const char *, size_t) {}, nullptr};
  lorq_setmsgsink(sink);
}

// One thread per job unless LORQ_NUM_THREADS says otherwise: starting a
// pool of all the machine's threads for each tiny image costs most of a
// run's time.  The "threads" option still reaches the threaded code.
inline void one_thread() { setenv("LORQ_NUM_THREADS", "1", 0); }

// The bytes written to a growable memory stream.
inline std::string mem_data(lorq_stream_t *s) {
  lorq_stream_flush(s);
  auto *m = static_cast<lorq_stream_memobj_t *>(s->obj_);
  return std::string(reinterpret_cast<const char *>(m->buf_), static_cast<size_t>(m->len_));
}

}  // namespace lorq_fuzz
