// JPEG-2000 decoder: the conformance code streams against their reference
// components, code streams written by a peer encoder with many option sets
// against the peer's own decoding, marker handling and coding-parameter
// rules, and damaged files that must fail cleanly.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/lorq_opts.h"
#include "jpc/cs/jpc_cs.h"
#include "jpc/dec/jpc_dec.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"
#include "jpc_testdecode.h"
#include "testsupport.h"

namespace {

using lorqtest::ImagePtr;
using lorqtest::StreamPtr;

using jpctest::Registry;
using jpctest::decode_file;

// The counterpart for streams held in memory. It calls jpc_decode directly, which is why tests
// that use nothing else hold no Registry.
ImagePtr decode_bytes(const std::string &data, const char *opts = nullptr, std::string *err = nullptr) {
  return lorqtest::decode_with(jpc_decode, data, err, opts);
}

using lorqtest::compare;
using lorqtest::Diff;
using lorqtest::samples;
using lorqtest::split;


// ---------------------------------------------------------------------------
// Conformance code streams
// ---------------------------------------------------------------------------

TEST(JpcDec, ConformanceStreamsMatchReferences) {
  LORQ_REQUIRE_DATA(tsv, "conformance/tolerances.tsv");
  Registry reg;
  const int pgx = lorq_image_strtofmt("pgx");
  ASSERT_GE(pgx, 0);
  std::ifstream in(tsv);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split(line, '\t');
    // The columns are the code stream, the stem of the reference files, the number of references,
    // and the peak and MSE tolerances. The last two hold one value per component, separated by
    // colons, such as "0:1:1".
    ASSERT_EQ(f.size(), 5u) << line;
    SCOPED_TRACE(f[0]);
    ++rows;
    std::string err;
    ImagePtr im = decode_file(lorqtest::testdata("conformance/" + f[0]), -1, nullptr, &err);
    ASSERT_TRUE(im) << err;
    const int numrefs = std::stoi(f[2]);
    const std::vector<std::string> peaks = split(f[3], ':');
    const std::vector<std::string> mses = split(f[4], ':');
    // A stream may have more components than references; those beyond numrefs are not compared.
    ASSERT_GE(lorq_image_numcmpts(im.get()), numrefs);
    for (int k = 0; k < numrefs; ++k) {
      SCOPED_TRACE("component " + std::to_string(k));
      // Each reference file holds a single component, so component k of the stream is compared
      // with component 0 of the k-th file.
      ImagePtr ref = decode_file(lorqtest::testdata("conformance/" + f[1] + "_" + std::to_string(k) + ".pgx"), pgx);
      ASSERT_TRUE(ref);
      EXPECT_EQ(lorq_image_cmptwidth(im.get(), k), lorq_image_cmptwidth(ref.get(), 0));
      EXPECT_EQ(lorq_image_cmptheight(im.get(), k), lorq_image_cmptheight(ref.get(), 0));
      EXPECT_EQ(lorq_image_cmptprec(im.get(), k), lorq_image_cmptprec(ref.get(), 0));
      EXPECT_EQ(lorq_image_cmptsgnd(im.get(), k), lorq_image_cmptsgnd(ref.get(), 0));
      const Diff d = compare(samples(im.get(), k), samples(ref.get(), 0));
      EXPECT_LE(d.peak, std::stoll(peaks[k]));
      EXPECT_LE(d.mse, std::stod(mses[k]));
    }
  }
  // Without this count a shortened table, or one with nothing but comments, would pass without
  // testing anything.
  EXPECT_EQ(rows, 14);
}

// The region of interest of p0_06 (component 0): its coefficients sit
// above the background's and are exact sooner; reconstructed from the
// middle of their intervals, the component is as close to the reference
// as the peer's decoding of it (peak 367, MSE 2646), far within the
// tolerance (635, 11287).
TEST(JpcDec, RegionOfInterestAsCloseAsThePeer) {
  LORQ_REQUIRE_DATA(cs, "conformance/p0_06.j2k");
  LORQ_REQUIRE_DATA(refpath, "conformance/c1p0_06_0.pgx");
  Registry reg;
  std::string err;
  ImagePtr im = decode_file(cs, -1, nullptr, &err);
  ASSERT_TRUE(im) << err;
  ImagePtr ref = decode_file(refpath, lorq_image_strtofmt("pgx"));
  ASSERT_TRUE(ref);
  const Diff d = compare(samples(im.get(), 0), samples(ref.get(), 0));
  EXPECT_LE(d.peak, 367);
  EXPECT_LE(d.mse, 2646);
  std::printf("p0_06 component 0: peak %lld, MSE %.1f\n", static_cast<long long>(d.peak), d.mse);
}

// ---------------------------------------------------------------------------
// Code streams of a peer encoder
// ---------------------------------------------------------------------------

// A 97 x 83 test picture: gradients, a checkerboard and noise, so that every
// band carries data. maxval 255 (PPM, or PGM with one component) or 65535.
std::string make_pnm(int numcmpts, int maxval) {
  // These must agree with the size written in the header below. The generator starts from a fixed
  // seed and wraps modulo 2^32, so the same arguments give the same bytes on every run.
  const int w = 97, h = 83;
  std::string s = std::string(numcmpts == 3 ? "P6" : "P5") + "\n97 83\n" + std::to_string(maxval) + "\n";
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < numcmpts; ++c) {
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) % 24);
        // At x = 13, y = 0 in the first component this is 26 + 0 + noise + 60, that is 86 to 109.
        // The modulo turns the rising gradient into a sawtooth with steep edges.
        int v = (x * 2 + y * (c + 1) + noise + (((x / 13 + y / 11) % 2) ? 60 : 0)) % 256;
        if (maxval > 255) {
          // Multiplying by 257 spreads 0..255 over 0..65535, and the added noise fills the low
          // byte. Only the low 16 bits are written, so a sum above 65535 wraps round to a small
          // value. The high byte goes first, as PNM requires.
          v = v * 257 + static_cast<int>((seed >> 8) % 200);
          s += static_cast<char>(v >> 8);
        }
        s += static_cast<char>(v & 0xff);
      }
    }
  }
  return s;
}

// One run of the peer encoder: its options, the picture from make_pnm() it is given, and how to
// judge the result. With lossless set each sample must equal the peer's; otherwise a small
// tolerance applies.
struct PeerCase {
  const char *opts;
  int numcmpts;
  int maxval;
  bool lossless;
};

// For each case the picture is written, encoded by the peer, and decoded by both the peer and this
// decoder. The comparison is with the peer's output and not with the source picture, so cases that
// discard data through a rate can still demand equality.
TEST(JpcDec, PeerCodeStreamsMatchPeerDecoding) {
  LORQ_REQUIRE_TOOL("opj_compress");
  LORQ_REQUIRE_TOOL("opj_decompress");
  Registry reg;
  const int pgx = lorq_image_strtofmt("pgx");
  const PeerCase cases[] = {
      {"", 3, 255, true},
      {"", 1, 255, true},
      {"", 1, 65535, true},
      {"-t 64,64", 3, 255, true},
      {"-t 40,30 -n 4 -p RPCL -c [32,32],[16,16]", 3, 255, true},
      {"-c [64,64],[32,32]", 3, 255, true},
      {"-p RLCP", 3, 255, true},
      {"-p RPCL", 3, 255, true},
      {"-p PCRL", 3, 255, true},
      {"-p CPRL", 3, 255, true},
      {"-r 20,10,1", 3, 255, true},
      {"-b 16,16", 1, 255, true},
      {"-M 1", 3, 255, true},
      {"-M 2", 3, 255, true},
      {"-M 4", 3, 255, true},
      {"-M 8", 3, 255, true},
      {"-M 16", 3, 255, true},
      {"-M 32", 3, 255, true},
      {"-M 63", 3, 255, true},
      {"-SOP -EPH", 3, 255, true},
      {"-n 1", 3, 255, true},
      {"-n 7", 1, 255, true},
      {"-s 2,2", 3, 255, true},
      {"-d 3,5", 3, 255, true},
      {"-d 3,5 -t 32,32 -n 3 -s 2,1", 3, 255, true},
      {"-POC T0=0,0,1,3,2,CPRL", 3, 255, true},
      {"-TP R -t 64,64", 3, 255, true},
      {"-TP C -PLT -TLM", 3, 255, true},
      {"-I", 3, 255, false},
      {"-I -r 10", 3, 255, false},
      {"-I -r 30,10,5 -t 48,48", 3, 255, false},
      {"-I -M 63 -p PCRL -c [32,32]", 1, 255, false},
      {"-I -r 8", 1, 65535, false},
      // Bypass with predictable termination, the code blocks cut by rate
      // allocation inside raw segments: decoded silently.
      {"-I -M 17 -r 20", 3, 255, false},
      {"-M 17 -r 20,8", 3, 255, false},
      {"-I -M 57 -r 12", 1, 255, false},
  };
  // The cases share one directory and the same file names, so leftovers of the previous case are
  // removed before each tool runs.
  const std::string dir = lorqtest::scratch_dir();
  for (const PeerCase &pc : cases) {
    const std::string label = std::string(pc.opts) + (pc.numcmpts == 1 ? " (grey" : " (colour") +
                              (pc.maxval > 255 ? ", 16 bits)" : ")");
    SCOPED_TRACE(label);
    const std::string in = dir + (pc.numcmpts == 3 ? "/peer.ppm" : "/peer.pgm");
    lorqtest::write_file(in, make_pnm(pc.numcmpts, pc.maxval));
    const std::string j2k = dir + "/peer.j2k";
    // If the encoder reported success without writing a file, the stream of the previous case
    // would otherwise be tested again under the new label.
    unlink(j2k.c_str());
    ASSERT_EQ(lorqtest::run_shell("opj_compress -i " + in + " -o " + j2k + " " + pc.opts + " >/dev/null 2>&1"), 0);
    // The peer writes one PGX file per component and puts the component number before the
    // extension: ref.pgx becomes ref_0.pgx, ref_1.pgx and so on.
    for (int c = 0; c < pc.numcmpts; ++c) unlink((dir + "/ref_" + std::to_string(c) + ".pgx").c_str());
    ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + j2k + " -o " + dir + "/ref.pgx >/dev/null 2>&1"), 0);
    std::string err;
    ImagePtr im = decode_file(j2k, -1, nullptr, &err);
    ASSERT_TRUE(im) << err;
    // Valid streams must decode silently; even a harmless warning fails the case.
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), pc.numcmpts);
    EXPECT_EQ(lorq_image_clrspc(im.get()), pc.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
    for (int c = 0; c < pc.numcmpts; ++c) {
      SCOPED_TRACE("component " + std::to_string(c));
      ImagePtr ref = decode_file(dir + "/ref_" + std::to_string(c) + ".pgx", pgx);
      ASSERT_TRUE(ref);
      ASSERT_EQ(lorq_image_cmptwidth(im.get(), c), lorq_image_cmptwidth(ref.get(), 0));
      ASSERT_EQ(lorq_image_cmptheight(im.get(), c), lorq_image_cmptheight(ref.get(), 0));
      const Diff d = compare(samples(im.get(), c), samples(ref.get(), 0));
      if (pc.lossless) {
        EXPECT_EQ(d.peak, 0);
      } else {
        // The peer reconstructs in floating point, this decoder in fixed
        // point: a rounding step apart at most (a few with 16 bits).
        const double maxv = pc.maxval;
        // For 8 bits the peak bound is the strict one, while 16-bit samples may be off by 4 out of
        // 65535.
        EXPECT_LE(d.peak, pc.maxval > 255 ? 4 : 2);
        // With 8 bits, 50 dB means an MSE of at most 65025 / 100000, about 0.65, so differences of
        // 1 everywhere would fail even though the peak allows them. The lower bound on the MSE
        // keeps identical pictures from dividing by zero.
        EXPECT_GE(10 * std::log10(maxv * maxv / std::max(d.mse, 1e-12)), 50.0);
      }
    }
  }
}

// Near-lossless 9/7 code streams of deep samples (12 and 16 bits, grey and
// colour, made from a photograph enlarged by ImageMagick so that every bit
// carries detail), written by the peer encoder without a rate: decoded at
// least as close to the source as the peers decode them.
TEST(JpcDec, DeepSamplesAsPreciseAsThePeers) {
  LORQ_REQUIRE_TOOL("opj_compress");
  LORQ_REQUIRE_TOOL("opj_decompress");
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  LORQ_REQUIRE_DATA(photo, "images/bretagne1.ppm");
  Registry reg;
  // Grok is compared only where it is installed, whereas the test is skipped without OpenJPEG.
  const bool grok = lorqtest::have_tool("grk_decompress");
  const std::string dir = lorqtest::scratch_dir();
  // Averages the MSE over the components of a and relates it to the largest sample value, 4095 for
  // 12 bits. The precision comes from the first argument, so the source picture is passed there.
  // Identical pictures give 999 instead of a division by zero.
  auto psnr = [](lorq_image_t *a, lorq_image_t *b) {
    double se = 0, n = 0;
    for (int c = 0; c < lorq_image_numcmpts(a); ++c) {
      const Diff d = compare(samples(a, c), samples(b, c));
      se += d.mse;
      n += 1;
    }
    const double peak = std::ldexp(1.0, lorq_image_cmptprec(a, 0)) - 1;
    return se == 0 ? 999.0 : 10 * std::log10(peak * peak * n / se);
  };
  for (const int prec : {12, 16}) {
    for (const bool colour : {false, true}) {
      SCOPED_TRACE(std::to_string(prec) + (colour ? " bits, colour" : " bits, grey"));
      const std::string ext = colour ? ".ppm" : ".pgm";
      const std::string src = dir + "/deep" + ext;
      ASSERT_EQ(lorqtest::run_shell(lorqtest::imagemagick("convert") + " " + photo +
                                    " -crop 240x160+200+150 +repage -resize 150% " +
                                    (colour ? "" : "-colorspace gray ") + "-depth " + std::to_string(prec) + " " +
                                    src),
                0);
      ImagePtr ref = decode_file(src, lorq_image_strtofmt("pnm"));
      ASSERT_TRUE(ref);
      // Confirms that the converted file really has the depth asked for; with fewer bits the
      // comparison would say nothing about deep samples.
      ASSERT_EQ(lorq_image_cmptprec(ref.get(), 0), prec);
      const std::string j2k = dir + "/deep.j2k";
      ASSERT_EQ(lorqtest::run_shell("opj_compress -I -i " + src + " -o " + j2k + " >/dev/null 2>&1"), 0);
      std::string err;
      ImagePtr ours = decode_file(j2k, -1, nullptr, &err);
      ASSERT_TRUE(ours) << err;
      const double p = psnr(ref.get(), ours.get());
      for (const std::string &peer : {std::string("opj_decompress -i "), std::string("grk_decompress -i ")}) {
        // The first letter tells the two commands apart: only the one for Grok starts with a g.
        if (peer[0] == 'g' && !grok) continue;
        const std::string out = dir + "/peerdeep" + ext;
        unlink(out.c_str());
        ASSERT_EQ(lorqtest::run_shell(peer + j2k + " -o " + out + " >/dev/null 2>&1"), 0) << peer;
        ImagePtr theirs = decode_file(out, lorq_image_strtofmt("pnm"));
        ASSERT_TRUE(theirs) << peer;
        const double q = psnr(ref.get(), theirs.get());
        // Both figures are measured against the same source, so the decoder may trail each peer by
        // at most 0.01 dB and may be better by any amount.
        EXPECT_GE(p, q - 0.01) << peer;
        std::printf("%d bits %s: ours %.2f dB, %s%.2f dB\n", prec, colour ? "colour" : "grey", p, peer.c_str(), q);
      }
    }
  }
}

// Reversible code streams of 17 to 24 bits written by the peer encoder from
// PGX files of 4 bytes a sample, with noise over the whole range, default
// and most levels, tiles, small code blocks, precincts and odd sizes: every
// sample decodes exactly. (The peer reads a signed PGX file as one bit
// shallower than it says, so the samples are unsigned.)
TEST(JpcDec, PeerDeepReversibleStreamsAreExact) {
  LORQ_REQUIRE_TOOL("opj_compress");
  Registry reg;
  const std::string dir = lorqtest::scratch_dir();
  const struct {
    int prec;
    int w, h;
    const char *opts;
  } cases[] = {
      {24, 67, 45, ""},
      {24, 131, 77, "-n 7"},
      {24, 67, 45, "-t 32,32 -n 4"},
      {23, 75, 66, "-n 7 -b 16,16 -p RPCL"},
      {20, 67, 45, "-c [32,32],[16,16] -n 3"},
      {17, 33, 70, ""},
  };
  unsigned seed = 11;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.prec) + " bits, " + std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.opts);
    ImagePtr src = lorqtest::make_image(1, c.w, c.h, c.prec, 0, LORQ_CLRSPC_SGRAY, seed++);
    const std::vector<int32_t> want = samples(src.get(), 0);
    std::string pgx =
        "PG ML + " + std::to_string(c.prec) + " " + std::to_string(c.w) + " " + std::to_string(c.h) + "\n";
    for (const int32_t v : want)
      for (int k = 3; k >= 0; --k) pgx += static_cast<char>(static_cast<uint32_t>(v) >> (8 * k) & 0xff);
    const std::string in = dir + "/deep.pgx", j2k = dir + "/deeprev.j2k";
    lorqtest::write_file(in, pgx);
    unlink(j2k.c_str());
    ASSERT_EQ(lorqtest::run_shell("opj_compress -i " + in + " -o " + j2k + " " + c.opts + " >/dev/null 2>&1"), 0);
    std::string err;
    ImagePtr ours = decode_file(j2k, -1, nullptr, &err);
    ASSERT_TRUE(ours) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_cmptprec(ours.get(), 0), c.prec);
    EXPECT_TRUE(samples(ours.get(), 0) == want);
  }
}

// Declared ahead because the corpus test below reads a box length with it; the definition stands
// with the code-stream helpers.
uint32_t be32(const std::string &s, size_t off);

// Files of the damaged-file corpus that are valid enough for the peers:
// each decodes with the warning that says what was tolerated, and its
// components are those of the peer's decoding (exactly where the stream is
// reversible, within rounding otherwise). Where the peer would convert the
// colours of a JP2 file (CMYK, Lab, a palette), the code stream alone is
// compared.
TEST(JpcDec, CorpusFilesThePeersDecode) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  LORQ_REQUIRE_DATA(dir, "corrupt");
  Registry reg;
  // A name ending in ":jpc" is not a file name as it stands: the suffix asks for the code stream
  // to be taken out of the JP2 file and decoded alone. An empty warning means the decoder must
  // print nothing.
  const struct {
    const char *name;
    const char *warning;  // a line of what the decoder prints
    int tolerance;        // peak difference from the peer
  } cases[] = {
      {"bug.j2c", "warning: multicomponent transform with fewer than three components ignored", 0},
      {"illegalcolortransform.j2k", "warning: multicomponent transform with fewer than three components ignored", 0},
      {"issue399.j2k", "warning: ignoring trailing garbage (3871 bytes)", 0},
      {"issue208.jp2:jpc", "warning: tile-part index equals the announced number of tile-parts; one more accepted", 1},
      {"issue235.jp2:jpc", "warning: tile-part index equals the announced number of tile-parts; one more accepted", 1},
      {"issue254.jp2", "warning: tile-part index equals the announced number of tile-parts; one more accepted", 1},
      {"issue559-eci-091-CIELab.jp2:jpc",
       "warning: tile-part index equals the announced number of tile-parts; one more accepted", 1},
      {"relax.jp2", "warning: ICC profile unusable for colour management; samples decoded without it", 0},
      {"issue818.jp2", "", 0},
  };
  const std::string scratch = lorqtest::scratch_dir();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    const bool cs = name.ends_with(":jpc");
    std::string path = dir + "/" + name.substr(0, cs ? name.size() - 4 : name.size());
    // The position of the case in the table makes the name unique, so no case can pick up the
    // peer's output of another.
    const std::string base = scratch + "/corpus" + std::to_string(&c - cases);
    if (cs) {
      // The contents of the code-stream box (a length of 0: up to the end).
      const std::string file = lorqtest::read_file(path);
      const size_t at = file.find("jp2c");
      ASSERT_NE(at, std::string::npos);
      // In a JP2 box the 4-byte length comes before the 4-byte type and counts both. A length of
      // 108 thus means 100 bytes of contents, starting right after the type.
      const uint32_t len = be32(file, at - 4);
      // A length from 1 to 7 would make len - 8 below wrap to a huge number; 1 announces a 64-bit
      // length, which this extraction does not handle.
      ASSERT_TRUE(len == 0 || len >= 8);
      path = base + ".j2k";
      lorqtest::write_file(path, file.substr(at + 4, len ? len - 8 : std::string::npos));
    }
    // Evaluated after the extraction: an extracted stream now ends in .j2k and is decoded as a
    // bare code stream.
    const bool jp2 = path.ends_with(".jp2");
    std::string err;
    ImagePtr ours = decode_file(path, lorq_image_strtofmt(jp2 ? "jp2" : "jpc"), nullptr, &err);
    ASSERT_TRUE(ours) << err;
    // The newline makes the warning match up to the end of its line, so longer text after it would
    // not pass. Other lines may be printed besides.
    if (*c.warning) {
      EXPECT_NE(err.find(std::string(c.warning) + "\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    std::string log;
    // The peer's messages are collected to explain a failure of this assertion; they are not
    // compared with anything.
    ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + path + " -o " + base + ".pgx 2>&1", &log), 0) << log;
    const int n = lorq_image_numcmpts(ours.get());
    for (int k = 0; k < n; ++k) {
      SCOPED_TRACE("component " + std::to_string(k));
      ImagePtr theirs = decode_file(base + "_" + std::to_string(k) + ".pgx", lorq_image_strtofmt("pgx"));
      ASSERT_TRUE(theirs);
      const Diff d = compare(samples(ours.get(), k), samples(theirs.get(), 0));
      EXPECT_LE(d.peak, c.tolerance);
    }
  }
}

// ---------------------------------------------------------------------------
// Marker handling on edited peer code streams
// ---------------------------------------------------------------------------

// A code stream cut into its main header (SOC up to the first SOT), its
// tile-parts (SOT segment, tile-part header, data) and what follows (EOC).
struct Stream {
  // Joining the pieces of an unedited stream gives back its exact bytes. join() corrects nothing,
  // so an edit that changes the size of a tile-part must also update the length in its SOT
  // segment, unless a wrong length is what the test wants.
  std::string main;
  std::vector<std::string> parts;
  std::string tail;

  std::string join() const {
    std::string s = main;
    for (const std::string &p : parts) s += p;
    return s + tail;
  }
};

// Reads a big-endian number. The bytes pass through unsigned char because a plain char may be
// signed, and 0xff would then spread ones over the higher bits. The caller must make sure that off
// + 3 is inside the string.
uint32_t be32(const std::string &s, size_t off) {
  return (uint32_t{static_cast<unsigned char>(s[off])} << 24) | (uint32_t{static_cast<unsigned char>(s[off + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[off + 2])} << 8) | static_cast<unsigned char>(s[off + 3]);
}

// Overwrites four bytes in place, highest first, so the string keeps its size: 0x00000102 is
// stored as 00 00 01 02.
void put32(std::string &s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Splits the stream by following its length fields and not by searching for marker codes, which
// could also turn up inside segment data. It returns true only if there is at least one tile-part
// and nothing but the EOC marker follows the last one.
bool cut(const std::string &cs, Stream *st) {
  size_t pos = 2;  // after SOC
  while (pos + 4 <= cs.size() && !(static_cast<unsigned char>(cs[pos]) == 0xff && static_cast<unsigned char>(cs[pos + 1]) == 0x90)) {
    const size_t len = (static_cast<unsigned char>(cs[pos + 2]) << 8) | static_cast<unsigned char>(cs[pos + 3]);
    // A segment length counts its own two bytes but not the two of the marker.
    pos += 2 + len;
  }
  st->main = cs.substr(0, pos);
  // An SOT segment has 12 bytes: marker at 0, segment length at 2, tile number at 4, tile-part
  // length at 6, tile-part index at 10 and tile-part count at 11. The tests below edit these
  // offsets directly.
  while (pos + 12 <= cs.size() && static_cast<unsigned char>(cs[pos + 1]) == 0x90) {
    const uint32_t psot = be32(cs, pos + 6);
    // A length of 0 means that the tile-part runs to the end of the stream, which leaves no length
    // to cut by. A length beyond the end is refused as well.
    if (psot == 0 || pos + psot > cs.size()) return false;
    st->parts.push_back(cs.substr(pos, psot));
    pos += psot;
  }
  st->tail = cs.substr(pos);
  return !st->parts.empty() && st->tail == std::string("\xff\xd9", 2);
}

// Inserts a marker segment into a tile-part header right after its SOT
// segment and corrects the tile-part length.
void insert_after_sot(std::string &part, const std::string &seg) {
  part.insert(12, seg);
  // The tile-part length is counted from the SOT marker on and therefore covers the inserted
  // segment.
  put32(part, 6, be32(part, 6) + static_cast<uint32_t>(seg.size()));
}

// Each test edits a copy of st_, joins it, and compares the outcome with ref_, the decoding of the
// unedited stream. The 97 x 83 picture in 64 x 64 tiles gives two rows of two tiles, numbered 0 to
// 3, and the tests rely on those numbers.
class JpcDecMarkers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lorqtest::have_tool("opj_compress")) GTEST_SKIP() << "peer tool opj_compress not installed";
    const std::string dir = lorqtest::scratch_dir();
    lorqtest::write_file(dir + "/m.pgm", make_pnm(1, 255));
    // Four tiles, each in tile-parts per resolution level, three layers.
    ASSERT_EQ(lorqtest::run_shell("opj_compress -i " + dir + "/m.pgm -o " + dir + "/m.j2k -t 64,64 -n 3 -TP R -r 20,5,1 >/dev/null 2>&1"), 0);
    cs_ = lorqtest::read_file(dir + "/m.j2k");
    ASSERT_TRUE(cut(cs_, &st_));
    // With four tiles, more than four tile-parts prove that at least one tile was divided.
    ASSERT_GT(st_.parts.size(), 4u);
    ref_ = decode_bytes(cs_, nullptr, &err_);
    ASSERT_TRUE(ref_) << err_;
    // The unedited stream must decode silently; otherwise the messages the tests expect could not
    // be put down to their edits.
    ASSERT_EQ(err_, "");
  }

  std::string cs_;
  Stream st_;
  ImagePtr ref_;
  std::string err_;
};

TEST_F(JpcDecMarkers, TilePartRules) {
  std::string err;
  {
    SCOPED_TRACE("tile number equal to the number of tiles");
    Stream st = st_;
    st.parts[0][4] = 0;
    st.parts[0][5] = 4;
    EXPECT_FALSE(decode_bytes(st.join(), nullptr, &err));
    EXPECT_EQ(err, "error: invalid tile number in SOT marker segment\n");
  }
  {
    SCOPED_TRACE("COD in the second tile-part of a tile");
    Stream st = st_;
    const size_t cod = st.main.find("\xff\x52");
    ASSERT_NE(cod, std::string::npos);
    const size_t len = (static_cast<unsigned char>(st.main[cod + 2]) << 8) | static_cast<unsigned char>(st.main[cod + 3]);
    insert_after_sot(st.parts[1], st.main.substr(cod, 2 + len));
    ASSERT_EQ(static_cast<unsigned char>(st.parts[1][10]), 1);  // part number 1
    EXPECT_FALSE(decode_bytes(st.join(), nullptr, &err));
    // The same segment in the tile's first tile-part is accepted.
    Stream ok = st_;
    insert_after_sot(ok.parts[0], st_.main.substr(cod, 2 + len));
    ImagePtr im = decode_bytes(ok.join(), nullptr, &err);
    ASSERT_TRUE(im) << err;
    EXPECT_EQ(compare(samples(im.get(), 0), samples(ref_.get(), 0)).peak, 0);
  }
  {
    SCOPED_TRACE("tile-part counts left out and the last length 0");
    Stream st = st_;
    for (std::string &p : st.parts) p[11] = 0;
    put32(st.parts.back(), 6, 0);
    ImagePtr im = decode_bytes(st.join(), nullptr, &err);
    ASSERT_TRUE(im) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(compare(samples(im.get(), 0), samples(ref_.get(), 0)).peak, 0);
  }
  {
    // As some encoders write them: the last tile-part of each tile has the
    // index the count announces.
    SCOPED_TRACE("one tile-part more than announced");
    Stream st = st_;
    for (std::string &p : st.parts) {
      ASSERT_GT(static_cast<unsigned char>(p[11]), 2);
      --p[11];
    }
    ImagePtr im = decode_bytes(st.join(), nullptr, &err);
    ASSERT_TRUE(im) << err;
    EXPECT_EQ(err, "warning: tile-part index equals the announced number of tile-parts; one more accepted\n");
    EXPECT_EQ(compare(samples(im.get(), 0), samples(ref_.get(), 0)).peak, 0);
    // Two more than announced stays an error.
    for (std::string &p : st.parts) --p[11];
    EXPECT_FALSE(decode_bytes(st.join(), nullptr, &err));
  }
  {
    SCOPED_TRACE("tile-part out of order");
    Stream st = st_;
    std::swap(st.parts[0], st.parts[1]);
    EXPECT_FALSE(decode_bytes(st.join(), nullptr, &err));
  }
  {
    SCOPED_TRACE("unknown marker segment and comment in the main header");
    Stream st = st_;
    st.main += std::string("\xff\x6f\x00\x04\xab\xcd", 6);
    st.main += std::string("\xff\x64\x00\x06\x00\x01hi", 8);
    ImagePtr im = decode_bytes(st.join(), nullptr, &err);
    ASSERT_TRUE(im);
    EXPECT_EQ(err, "warning: ignoring unknown marker segment\n");
    EXPECT_EQ(compare(samples(im.get(), 0), samples(ref_.get(), 0)).peak, 0);
    // Above debug level 0 the segment is dumped too, through the message
    // sink like every other message: nothing reaches standard error.
    std::string sunk;
    const lorq_msgsink_t old = lorq_setmsgsink(
        {[](void *arg, const char *text, size_t len) { static_cast<std::string *>(arg)->append(text, len); }, &sunk});
    const int level = lorq_setdbglevel(1);
    testing::internal::CaptureStderr();
    std::string data = st.join();
    lorq_stream_t *in = lorq_stream_memopen(data.data(), static_cast<int>(data.size()));
    ASSERT_TRUE(in);
    lorq_image_destroy(jpc_decode(in, nullptr));
    lorq_stream_close(in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    lorq_setdbglevel(level);
    lorq_setmsgsink(old);
    EXPECT_NE(sunk.find("warning: ignoring unknown marker segment\ntype = 0xff6f (UNKNOWN); len = 4;"), std::string::npos)
        << sunk;
  }
  {
    SCOPED_TRACE("bytes after the packets inside the tile-part");
    Stream st = st_;
    std::string &p = st.parts.back();
    put32(p, 6, be32(p, 6) + 3);
    p += std::string("\0\0\0", 3);
    // Skipped, as the tile-part length tells.
    ImagePtr extra = decode_bytes(st.join(), nullptr, &err);
    ASSERT_TRUE(extra) << err;
    EXPECT_EQ(err, "warning: ignoring trailing garbage (3 bytes)\n");
    EXPECT_EQ(compare(samples(extra.get(), 0), samples(ref_.get(), 0)).peak, 0);
    // A tile-part length that falls short of its packets only warns.
    Stream shorter = st_;
    std::string &big = *std::max_element(shorter.parts.begin(), shorter.parts.end(),
                                         [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
    put32(big, 6, be32(big, 6) - 2);
    ImagePtr im = decode_bytes(shorter.join(), nullptr, &err);
    ASSERT_TRUE(im) << err;
    EXPECT_EQ(err, "warning: not enough tile data (2 bytes)\n");
  }
  {
    SCOPED_TRACE("truncated code streams");
    for (size_t n : {cs_.size() - 1, cs_.size() - 3, cs_.size() / 2, st_.main.size(), size_t{40}, size_t{2}}) {
      EXPECT_FALSE(decode_bytes(cs_.substr(0, n), nullptr, &err)) << n;
      EXPECT_FALSE(err.empty());
    }
    EXPECT_FALSE(decode_bytes(st_.main + st_.tail, nullptr, &err));  // EOC before any tile-part
    EXPECT_EQ(err, "error: code stream holds no tile data\nunexpected marker segment type\n");
  }
}

// A code stream whose only fault is the missing end marker decodes with a
// warning, as if the marker were there; one cut inside tile data still fails.
TEST_F(JpcDecMarkers, MissingEndMarker) {
  const std::string warn = "warning: missing EOC marker\n";
  auto tileno = [](const std::string &p) {
    return (static_cast<unsigned char>(p[4]) << 8) | static_cast<unsigned char>(p[5]);
  };
  Stream lastlen0 = st_;  // the last tile-part runs to the end of the code stream
  for (std::string &p : lastlen0.parts) p[11] = 0;
  put32(lastlen0.parts.back(), 6, 0);
  const std::string len0 = lastlen0.join();
  Stream notile3 = st_;
  std::erase_if(notile3.parts, [&](const std::string &p) { return tileno(p) == 3; });
  ASSERT_EQ(tileno(st_.parts.back()), 3);
  struct {
    const char *what;
    std::string data;
    const char *err;  // null: fails with an error
    bool same;        // decodes to the reference
  } cases[] = {
      {"end marker cut off", st_.join().substr(0, cs_.size() - 2), "", true},
      {"last tile-part of length 0, end marker cut off", len0.substr(0, len0.size() - 2), "", true},
      {"tile 3 and the end marker cut off", notile3.join().substr(0, notile3.join().size() - 2),
       "warning: 1 of 4 tiles missing\n", false},
      {"the last two tile-parts of tile 3 and the end marker cut off",
       cs_.substr(0, cs_.size() - 2 - st_.parts.back().size() - st_.parts[st_.parts.size() - 2].size()),
       "warning: tile 3 lacks 2 of its 9 tile-parts\n", false},
      {"half the end marker cut off", cs_.substr(0, cs_.size() - 1), nullptr, false},
      {"cut inside the last tile-part", cs_.substr(0, cs_.size() - 3), nullptr, false},
      {"cut inside the last tile-part of length 0", len0.substr(0, len0.size() - 3), nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    ImagePtr im = decode_bytes(c.data, nullptr, &err);
    if (!c.err) {
      EXPECT_FALSE(im);
      EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
      EXPECT_EQ(err.find(warn), std::string::npos) << err;
      continue;
    }
    ASSERT_TRUE(im) << err;
    EXPECT_EQ(err, warn + c.err);
    if (c.same) {
      EXPECT_EQ(compare(samples(im.get(), 0), samples(ref_.get(), 0)).peak, 0);
    }
  }
}

// Tiles without any tile-part decode to zeros, with one warning; the tiles
// that are present decode as before.
TEST_F(JpcDecMarkers, MissingTilesWarn) {
  for (const std::vector<int> &gone : {std::vector<int>{2}, {0, 1, 3}}) {
    Stream st = st_;
    // All tile-parts of a missing tile have to go: if only its first one were removed, the stream
    // would contain a tile-part out of order instead of lacking a tile.
    std::erase_if(st.parts, [&](const std::string &p) {
      const int tileno = (static_cast<unsigned char>(p[4]) << 8) | static_cast<unsigned char>(p[5]);
      return std::find(gone.begin(), gone.end(), tileno) != gone.end();
    });
    std::string err;
    ImagePtr im = decode_bytes(st.join(), nullptr, &err);
    ASSERT_TRUE(im) << err;
    EXPECT_EQ(err, "warning: " + std::to_string(gone.size()) + " of 4 tiles missing\n");
    const int w = lorq_image_cmptwidth(im.get(), 0);
    for (int y = 0; y < lorq_image_cmptheight(im.get(), 0); ++y) {
      for (int x = 0; x < w; ++x) {
        // Tiles are counted row by row from the top left corner. With a width of 97 there are (97
        // + 63) / 64 = 2 to a row, so the sample at x = 70, y = 65 lies in tile 1 * 2 + 1 = 3.
        const int tileno = (y / 64) * ((w + 63) / 64) + x / 64;
        const bool absent = std::find(gone.begin(), gone.end(), tileno) != gone.end();
        // A missing tile reads as 0 and not as 128, the value that the Options test below finds
        // where tiles are present but no packet is decoded.
        ASSERT_EQ(lorq_image_readcmptsample(im.get(), 0, x, y),
                  absent ? 0 : lorq_image_readcmptsample(ref_.get(), 0, x, y))
            << x << "," << y;
      }
    }
  }
}

// Streams that use coding tools this decoder lacks are refused with a
// message, never decoded into noise; the announcements of high-throughput
// coding (Rsiz bit, CAP for Part 15, CPF) alone change nothing.
TEST_F(JpcDecMarkers, UnsupportedToolsAreRefused) {
  const size_t cod = st_.main.find("\xff\x52");
  ASSERT_NE(cod, std::string::npos);
  const size_t cblksty = cod + 2 + 2 + 1 + 4 + 1 + 2;  // Lcod Scod SGcod ndlvls xcb ycb
  auto before_cod = [](Stream &s, const std::string &seg) { s.main.insert(s.main.find("\xff\x52"), seg); };
  struct Case {
    const char *what;
    std::function<void(Stream &)> edit;
    std::string err;  // empty: decodes as without the change
  } cases[] = {
      {"HT capability in Rsiz", [](Stream &s) { s.main[6] = 0x40; }, ""},
      {"CAP marker segment for Part 15 and CPF",
       [&](Stream &s) {
         before_cod(s, std::string("\xff\x50\x00\x08\x00\x02\x00\x00\x00\x05", 10) +
                           std::string("\xff\x59\x00\x04\x00\x00", 6));
       },
       ""},
      {"Part 2 extensions in use", [](Stream &s) { s.main[6] = '\x80', s.main[7] = 0x01; },
       "error: extensions of JPEG 2000 Part 2 (capabilities 0x8001) are not supported\n"},
      {"CAP marker segment for another part",
       [&](Stream &s) { before_cod(s, std::string("\xff\x50\x00\x06\x40\x00\x00\x00", 8)); },
       "error: code stream capabilities 0x40000000 are not supported\n"},
      {"CAP marker segment for Part 15 and another part",
       [&](Stream &s) { before_cod(s, std::string("\xff\x50\x00\x0a\x40\x02\x00\x00\x00\x00\x00\x05", 12)); },
       "error: code stream capabilities 0x40020000 are not supported\n"},
      {"mixed-mode bit without the HT bit", [&](Stream &s) { s.main[cblksty] = '\x80'; },
       "error: code-block style 0x80 is not supported\n"},
      {"Part 2 wavelet", [&](Stream &s) { s.main[cblksty + 1] = 2; }, "error: wavelet transform 2 is not supported\n"},
  };
  std::string plainerr;
  ImagePtr plain = decode_bytes(st_.join(), nullptr, &plainerr);
  ASSERT_TRUE(plain) << plainerr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Stream st = st_;
    c.edit(st);
    std::string err;
    ImagePtr im = decode_bytes(st.join(), nullptr, &err);
    if (c.err.empty()) {
      ASSERT_TRUE(im) << err;
      EXPECT_EQ(err, plainerr);
      EXPECT_EQ(samples(im.get(), 0), samples(plain.get(), 0));
      continue;
    }
    EXPECT_FALSE(im);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << err;
  }
}

TEST_F(JpcDecMarkers, HostileGeometryIsRefused) {
  // SIZ fields, counted from the start of the code stream.
  enum { XSIZ = 8, YSIZ = 12, XOSIZ = 16, XTSIZ = 24, YTSIZ = 28, XRSIZ0 = 43 };
  // The listed fields are overwritten and the rest of the stream stays as it was. An empty message
  // is found in any output, so for those cases only the refusal and some message at all are
  // required.
  struct Edit {
    const char *what;
    std::vector<std::pair<int, uint32_t>> fields;
    const char *message;
  } edits[] = {
      {"a single tile of 10^10 samples", {{XSIZ, 100000}, {YSIZ, 100000}, {XTSIZ, 100000}, {YTSIZ, 100000}},
       "error: image too large: 10000000000 samples, more than the limit of 4294967296"},
      {"a single tile of 2^32 samples", {{XSIZ, 65536}, {YSIZ, 65536}, {XTSIZ, 65536}, {YTSIZ, 65536}},
       "error: tile too large to decode"},
      {"a single tile as large as the coordinates allow",
       {{XSIZ, 0x7fffffff}, {YSIZ, 0x7fffffff}, {XTSIZ, 0x7fffffff}, {YTSIZ, 0x7fffffff}}, ""},
      {"a million tiles", {{XSIZ, 1000}, {YSIZ, 1000}, {XTSIZ, 1}, {YTSIZ, 1}}, "error: too many tiles\n"},
      {"an image offset beyond the image", {{XOSIZ, 200}}, ""},
      {"an image wider than the coordinates", {{XSIZ, 0x80000000u}}, "error: invalid image geometry in SIZ marker segment\n"},
  };
  for (const Edit &e : edits) {
    SCOPED_TRACE(e.what);
    std::string cs = cs_;
    for (const auto &[off, v] : e.fields) put32(cs, off, v);
    std::string err;
    EXPECT_FALSE(decode_bytes(cs, nullptr, &err));
    EXPECT_NE(err.find(e.message), std::string::npos) << err;
    EXPECT_FALSE(err.empty());
  }
  // A sampling step of 0 never divides.
  std::string cs = cs_;
  // Byte 43 is the horizontal sampling step of the first component. It divides the image size when
  // the width of the component is computed.
  cs[XRSIZ0] = 0;
  std::string err;
  EXPECT_FALSE(decode_bytes(cs, nullptr, &err));
  EXPECT_FALSE(err.empty());
}

TEST_F(JpcDecMarkers, DamagedBytesNeverCrash) {
  // Deterministic damage all over a small code stream: each result either
  // decodes or fails; the sanitizers catch any unsafe access.
  uint32_t seed = 7;
  auto rnd = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are
    // dropped.
    return seed >> 8;
  };
  int decoded = 0;
  for (int i = 0; i < 400; ++i) {
    std::string cs = cs_;
    const int flips = 1 + static_cast<int>(rnd() % 4);
    // Since C++17 the right side of an assignment is evaluated first, so the new byte is drawn
    // before its position, and the damage is the same with every compiler. The new byte may happen
    // to equal the old one.
    for (int k = 0; k < flips; ++k) cs[rnd() % cs.size()] = static_cast<char>(rnd());
    // Every fifth stream is also cut at a random length, which may be 0.
    if (i % 5 == 0) cs.resize(rnd() % cs.size());
    std::string err;
    ImagePtr im = decode_bytes(cs, nullptr, &err);
    if (im) ++decoded;
  }
  // Shows that some of the damage lay behind the main header and that the decoder did not simply
  // refuse every stream.
  EXPECT_GT(decoded, 0);
}

TEST_F(JpcDecMarkers, Options) {
  std::string err;
  ImagePtr none = decode_bytes(cs_, "maxpkts=0", &err);
  ASSERT_TRUE(none);
  EXPECT_NE(err.find("warning: stopping decode prematurely as requested\n"), std::string::npos);
  for (int32_t v : samples(none.get(), 0)) ASSERT_EQ(v, 128);  // no coefficient: the level shift alone
  // Stopping early on purpose leaves the rest of the tile-parts unread: that
  // draws the stop warning (once per tile-part) and nothing about trailing
  // data.
  const std::string stop = "warning: stopping decode prematurely as requested\n";
  for (const char *opts : {"maxpkts=0", "maxpkts=1", "maxpkts=7", "maxlyrs=0", "maxlyrs=1"}) {
    SCOPED_TRACE(opts);
    ASSERT_TRUE(decode_bytes(cs_, opts, &err)) << err;
    std::string rest = err;
    for (size_t p; (p = rest.find(stop)) != std::string::npos;) rest.erase(p, stop.size());
    EXPECT_EQ(rest, "") << err;
    EXPECT_EQ(err.empty(), std::strncmp(opts, "maxlyrs", 7) == 0) << err;
  }

  ImagePtr one = decode_bytes(cs_, "maxlyrs=1 debug=3", &err);
  ASSERT_TRUE(one);
  EXPECT_EQ(err, "");
  ImagePtr all = decode_bytes(cs_, "maxlyrs=3", &err);
  ASSERT_TRUE(all);
  EXPECT_EQ(compare(samples(all.get(), 0), samples(ref_.get(), 0)).peak, 0);
  // Only the first layer's data: a coarser picture than the full one, the
  // same as the peer's decoding of that layer.
  const Diff d1 = compare(samples(one.get(), 0), samples(ref_.get(), 0));
  EXPECT_GT(d1.mse, 1.0);
  if (lorqtest::have_tool("opj_decompress")) {
    Registry reg;
    const std::string dir = lorqtest::scratch_dir();
    unlink((dir + "/l1_0.pgx").c_str());
    ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + dir + "/m.j2k -o " + dir + "/l1.pgx -l 1 >/dev/null 2>&1"), 0);
    ImagePtr peer = decode_file(dir + "/l1_0.pgx", lorq_image_strtofmt("pgx"));
    ASSERT_TRUE(peer);
    EXPECT_EQ(compare(samples(one.get(), 0), samples(peer.get(), 0)).peak, 0);
  }

  ImagePtr odd = decode_bytes(cs_, "frobnicate=2", &err);
  ASSERT_TRUE(odd);
  EXPECT_EQ(err, "warning: ignoring invalid option frobnicate\n");

  jpc_dec_importopts_t opts;
  lorq_opts_t *noopts = lorq_opts_fromtext(nullptr);
  ASSERT_EQ(jpc_dec_parseopts(noopts, &opts), 0);
  lorq_opts_destroy(noopts);
  EXPECT_EQ(opts.maxlyrs, 16384);
  EXPECT_EQ(opts.maxpkts, -1);
  EXPECT_EQ(opts.debug, 0);
}

// A tile-part cut at its SOD marker; data written with SOP and EPH markers
// split into the packet headers (each through its EPH marker) and the rest
// (SOP segments and packet bodies). A header never holds 0xff 0x92 (bit
// stuffing) and a body never 0xff 0x91.
struct PartPieces {
  // hdrmarkers are the marker segments between SOT and SOD. Each byte after SOD ends up in either
  // hdrs or rest, in its original order.
  std::string sot, hdrmarkers, hdrs, rest;
};

// Expects packets of the form SOP segment, header, EPH marker, body, and returns false as soon as
// one does not start with SOP or has no EPH. The pieces collected up to then stay in pp, so the
// caller must check the result.
bool unpack(const std::string &part, PartPieces *pp) {
  size_t pos = 12;
  while (pos + 4 <= part.size() && part.compare(pos, 2, "\xff\x93") != 0)
    pos += 2 + ((static_cast<unsigned char>(part[pos + 2]) << 8) | static_cast<unsigned char>(part[pos + 3]));
  if (pos + 2 > part.size()) return false;
  pp->sot = part.substr(0, 12);
  pp->hdrmarkers = part.substr(12, pos - 12);
  pos += 2;
  while (pos < part.size()) {
    if (part.compare(pos, 2, "\xff\x91") != 0) return false;
    // The SOP segment has 6 bytes: marker, length and packet number. It stays with the body
    // because only the packet header moves to a PPM or PPT segment.
    pp->rest.append(part, pos, 6);
    pos += 6;
    const size_t eph = part.find("\xff\x92", pos);
    if (eph == std::string::npos) return false;
    pp->hdrs.append(part, pos, eph + 2 - pos);
    pos = eph + 2;
    size_t next = part.find("\xff\x91", pos);
    // The body of the last packet reaches to the end of the tile-part.
    if (next == std::string::npos) next = part.size();
    pp->rest.append(part, pos, next - pos);
    pos = next;
  }
  return true;
}

// Of code only the low byte is used; the first byte is always 0xff. The length counts its own two
// bytes, so a body of 10 bytes gives 12, and a body may have at most 65533 bytes to fit the 16-bit
// field.
std::string segment(unsigned code, const std::string &body) {
  std::string s;
  s += '\xff';
  s += static_cast<char>(code & 0xff);
  s += static_cast<char>((body.size() + 2) >> 8);
  s += static_cast<char>((body.size() + 2) & 0xff);
  return s + body;
}

// Puts a tile-part together again without its packet headers, which the caller has to supply,
// either in extra as PPT segments or in the main header as PPM. The length in the SOT segment
// still describes the old size and is rewritten from the finished string.
std::string tilepart(const PartPieces &pp, const std::string &extra) {
  std::string p = pp.sot + extra + pp.hdrmarkers + "\xff\x93" + pp.rest;
  put32(p, 6, static_cast<uint32_t>(p.size()));
  return p;
}

TEST(JpcDec, PackedPacketHeaders) {
  LORQ_REQUIRE_TOOL("opj_compress");
  const std::string dir = lorqtest::scratch_dir();
  lorqtest::write_file(dir + "/pp.ppm", make_pnm(3, 255));
  ASSERT_EQ(lorqtest::run_shell("opj_compress -i " + dir + "/pp.ppm -o " + dir + "/pp.j2k -t 64,64 -SOP -EPH -r 10,1 >/dev/null 2>&1"), 0);
  const std::string cs = lorqtest::read_file(dir + "/pp.j2k");
  Stream st;
  ASSERT_TRUE(cut(cs, &st));
  std::string err;
  ImagePtr ref = decode_bytes(cs, nullptr, &err);
  ASSERT_TRUE(ref) << err;
  std::vector<PartPieces> pieces(st.parts.size());
  for (size_t i = 0; i < st.parts.size(); ++i) ASSERT_TRUE(unpack(st.parts[i], &pieces[i])) << i;
  // True only if the stream decodes without any message and all three components equal those of
  // the unedited stream.
  auto same = [&](const std::string &stream) {
    ImagePtr im = decode_bytes(stream, nullptr, &err);
    if (!im) return false;
    for (int c = 0; c < 3; ++c)
      if (compare(samples(im.get(), c), samples(ref.get(), c)).peak != 0) return false;
    return err.empty();
  };
  {
    SCOPED_TRACE("PPT, the headers of a tile-part in two segments");
    Stream ppt = st;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string &h = pieces[i].hdrs;
      // The cut pays no attention to packet boundaries and may fall inside a header, so the
      // decoder has to join the segments before it parses them.
      const size_t half = h.size() / 2;
      // Inserted out of order: the index decides.
      const std::string segs = segment(0xff61, std::string(1, '\1') + h.substr(half)) +
                               segment(0xff61, std::string(1, '\0') + h.substr(0, half));
      ppt.parts[i] = tilepart(pieces[i], segs);
    }
    EXPECT_TRUE(same(ppt.join())) << err;
  }
  // For PPM each tile-part contributes one group: the size of its packet headers in 4 bytes, then
  // the headers. The groups must follow the order of the tile-parts, because nothing in a group
  // names the tile it belongs to.
  std::string groups;
  for (const PartPieces &pp : pieces) {
    std::string n(4, '\0');
    put32(n, 0, static_cast<uint32_t>(pp.hdrs.size()));
    groups += n + pp.hdrs;
  }
  // Keeps each PPM segment built below within the 16-bit segment length.
  ASSERT_LT(groups.size(), 60000u);
  // The tile-parts here have lost their packet headers, so the stream cannot be decoded until PPM
  // segments are appended to the main header. Each block below does that on its own copy.
  Stream ppm = st;
  for (size_t i = 0; i < pieces.size(); ++i) ppm.parts[i] = tilepart(pieces[i], "");
  {
    SCOPED_TRACE("PPM, a group's data continued in the next segment");
    Stream s2 = ppm;
    // The 4 skips the length field of the first group, so the cut falls in the middle of its data.
    // The first byte of each segment is its index.
    const size_t split = 4 + pieces[0].hdrs.size() / 2;
    s2.main += segment(0xff60, std::string(1, '\0') + groups.substr(0, split));
    s2.main += segment(0xff60, std::string(1, '\1') + groups.substr(split));
    EXPECT_TRUE(same(s2.join())) << err;
  }
  {
    SCOPED_TRACE("PPM, a length field split over two segments");
    Stream s2 = ppm;
    // The first segment ends after two of the four length bytes. Unlike the data of a group, its
    // length field may not continue in the next segment.
    s2.main += segment(0xff60, std::string(1, '\0') + groups.substr(0, 2));
    s2.main += segment(0xff60, std::string(1, '\1') + groups.substr(2));
    EXPECT_FALSE(decode_bytes(s2.join(), nullptr, &err));
  }
  {
    SCOPED_TRACE("PPM with fewer groups than tile-parts");
    Stream s2 = ppm;
    // Only the first tile-part gets its headers; the second finds no group left.
    s2.main += segment(0xff60, std::string(1, '\0') + groups.substr(0, 4 + pieces[0].hdrs.size()));
    EXPECT_FALSE(decode_bytes(s2.join(), nullptr, &err));
  }
}

// ---------------------------------------------------------------------------
// Coding parameters and packed packet headers
// ---------------------------------------------------------------------------

TEST(JpcDec, ParameterInheritance) {
  // Stands for the parameters of the main header; the copy made further down stands for those of a
  // tile.
  jpc_dec_cp_t *cp = jpc_dec_cp_create(3);
  ASSERT_TRUE(cp);
  jpc_cod_t cod{};
  cod.numlyrs = 1;
  cod.compparms.numdlvls = 5;
  cod.compparms.numrlvls = 6;
  // The code-block size is stored as an exponent less 2: 4 stands for 2^6 = 64 samples, as the
  // check of cblkwidthexpn confirms.
  cod.compparms.cblkwidthval = 4;
  cod.compparms.cblkheightval = 4;
  cod.compparms.qmfbid = JPC_COX_RFT;
  cod.mctrans = 1;
  jpc_coc_t coc{};
  coc.compno = 1;
  coc.compparms = cod.compparms;
  coc.compparms.numdlvls = 2;
  coc.compparms.numrlvls = 3;
  // The COC is applied before the COD to show that precedence depends on the kind of marker and
  // not on the order of arrival.
  ASSERT_EQ(jpc_dec_cp_setfromcoc(cp, &coc), 0);
  ASSERT_EQ(jpc_dec_cp_setfromcod(cp, &cod), 0);
  EXPECT_EQ(cp->mctid, 2);
  EXPECT_EQ(cp->ccps[0].numrlvls, 6);
  EXPECT_EQ(cp->ccps[1].numrlvls, 3);  // a later main-header COD leaves the COC alone
  EXPECT_EQ(cp->ccps[0].cblkwidthexpn, 6);

  jpc_dec_cp_t *tcp = jpc_dec_cp_copy(cp);
  ASSERT_TRUE(tcp);
  // Forgets which values came from which marker. Without this the COC of the main header would
  // still shield component 1 from the COD of the tile.
  jpc_dec_cp_resetflags(tcp);
  EXPECT_EQ(tcp->flags, JPC_CSET);
  cod.compparms.numdlvls = 4;
  cod.compparms.numrlvls = 5;
  ASSERT_EQ(jpc_dec_cp_setfromcod(tcp, &cod), 0);
  EXPECT_EQ(tcp->ccps[1].numrlvls, 5);  // a tile-part COD overrides main-header COCs
  // The copy has component parameters of its own: changes for one tile must not reach the main
  // header's values, which the other tiles start from.
  EXPECT_EQ(cp->ccps[1].numrlvls, 3);

  // Without a QCD the parameters are not usable; with too few step sizes
  // neither.
  EXPECT_FALSE(jpc_dec_cp_isvalid(tcp));
  uint16_t steps[13] = {};
  jpc_qcd_t qcd{};
  qcd.compparms.qntsty = JPC_QCX_NOQNT;
  qcd.compparms.numstepsizes = 12;
  qcd.compparms.stepsizes = steps;
  ASSERT_EQ(jpc_dec_cp_setfromqcd(tcp, &qcd), 0);
  EXPECT_FALSE(jpc_dec_cp_isvalid(tcp));  // 5 levels need 13
  // A second QCD replaces the first. Five resolution levels have one band at the lowest and three
  // at each of the other four: 1 + 3 * 4 = 13.
  qcd.compparms.numstepsizes = 13;
  ASSERT_EQ(jpc_dec_cp_setfromqcd(tcp, &qcd), 0);
  EXPECT_TRUE(jpc_dec_cp_isvalid(tcp));
  jpc_dec_cp_destroy(tcp);
  jpc_dec_cp_destroy(cp);

  // The colour-transform flag with fewer than three components is ignored.
  jpc_dec_cp_t *two = jpc_dec_cp_create(2);
  ASSERT_TRUE(two);
  testing::internal::CaptureStderr();
  EXPECT_EQ(jpc_dec_cp_setfromcod(two, &cod), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: multicomponent transform with fewer than three components ignored\n");
  EXPECT_EQ(two->mctid, 0);
  jpc_dec_cp_destroy(two);
}

TEST(JpcDec, DerivedStepSizes) {
  uint16_t steps[16];
  const uint16_t ref = JPC_QCX_EXPN(10) | JPC_QCX_MANT(0x123);
  ASSERT_EQ(jpc_dec_calcstepsizes(ref, 6, steps), 0);
  const int expected[16] = {10, 10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7, 6, 6, 6};
  for (int b = 0; b < 16; ++b) {
    EXPECT_EQ(JPC_QCX_GETEXPN(steps[b]), expected[b]) << b;
    EXPECT_EQ(JPC_QCX_GETMANT(steps[b]), 0x123) << b;
  }
  // An exponent that would fall below 0 is refused.
  EXPECT_EQ(jpc_dec_calcstepsizes(JPC_QCX_EXPN(3), 6, steps), -1);

  EXPECT_EQ(jpc_calcabsstepsize(JPC_QCX_EXPN(8), 8), JPC_FIX_ONE);
  EXPECT_EQ(jpc_calcabsstepsize(JPC_QCX_EXPN(8) | JPC_QCX_MANT(1024), 9), 3 * JPC_FIX_ONE);
}

TEST(JpcDec, RoiScalingAndDequantisation) {
  lorq_matrix_t *m = lorq_matrix_create(1, 6);
  ASSERT_TRUE(m);
  const int32_t in[6] = {64, -72, 7, -5, 0, 3};
  for (int j = 0; j < 6; ++j) lorq_matrix_set(m, 0, j, in[j]);
  // ROI shift 3: magnitudes of 8 and more belong to the region and come down
  // by 3 bits; the background goes up by the background shift 1. With 3 bit
  // planes the background value 7 << 1 has an impossible bit and is masked.
  testing::internal::CaptureStderr();
  jpc_undo_roi(m, 3, 1, 3);
  // Two values are masked but the warning appears once. 7 becomes 14, binary 1110, and keeps 110,
  // which is 6; -5 becomes -10, whose magnitude 1010 keeps 010, giving -2.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: possibly corrupt code stream\n");
  const int32_t out[6] = {8, -9, 6, -2, 0, 6};
  for (int j = 0; j < 6; ++j) EXPECT_EQ(lorq_matrix_get(m, 0, j), out[j]) << j;

  // Loads the inputs divided by 8 as fixed-point numbers, so 64 becomes 8.0 and -72 becomes -9.0.
  for (int j = 0; j < 6; ++j) lorq_matrix_set(m, 0, j, in[j] * JPC_FIX_ONE / 8);
  jpc_dequantize(m, JPC_FIX_ONE);  // a step size of 1 changes nothing
  EXPECT_EQ(lorq_matrix_get(m, 0, 0), 8 * JPC_FIX_ONE);
  // The matrix is scaled in place, which works here because the call before multiplied by 1. With
  // a step of 1.5, 8 becomes 12 and -9 becomes -13.5.
  jpc_dequantize(m, 3 * JPC_FIX_ONE / 2);
  EXPECT_EQ(lorq_matrix_get(m, 0, 0), 12 * JPC_FIX_ONE);
  EXPECT_EQ(lorq_matrix_get(m, 0, 1), -27 * JPC_FIX_ONE / 2);
  lorq_matrix_destroy(m);
}

TEST(JpcDec, PacketHeaderGroups) {
  // Builds a table whose entry k holds ents[k]. The entries are inserted from the last to the
  // first, so the groups come out right only if the table sorts them by index.
  auto table = [](const std::vector<std::string> &ents) {
    jpc_ppxstab_t *tab = jpc_ppxstab_create();
    for (size_t i = 0; i < ents.size(); ++i) {
      jpc_ppxstabent_t *e = jpc_ppxstabent_create();
      e->ind = static_cast<uint32_t>(ents.size() - 1 - i);  // inserted in reverse index order
      e->len = static_cast<uint32_t>(ents[ents.size() - 1 - i].size());
      // One byte more than needed, so that an empty entry still asks for a block of nonzero size.
      e->data = static_cast<unsigned char *>(lorq_malloc(e->len + 1));
      std::memcpy(e->data, ents[ents.size() - 1 - i].data(), e->len);
      EXPECT_EQ(jpc_ppxstab_insert(tab, e), 0);
    }
    return tab;
  };
  // Each group is a 4-byte length and that many bytes of data: 3 and "abc", 2 and "de". The
  // explicit sizes keep the zero bytes in the strings.
  const std::string g1 = std::string("\0\0\0\3abc", 7), g2 = std::string("\0\0\0\2de", 6);
  {
    // The second group's data continue into the next entry.
    jpc_ppxstab_t *tab = table({g1 + g2.substr(0, 5), g2.substr(5)});
    jpc_streamlist_t *list = jpc_ppmstabtostreams(tab);
    ASSERT_TRUE(list);
    ASSERT_EQ(jpc_streamlist_numstreams(list), 2);
    char buf[8] = {};
    // Eight bytes are asked for but three come back: each stream ends with its own group and does
    // not run on into the next.
    EXPECT_EQ(lorq_stream_read(jpc_streamlist_get(list, 0), buf, 8), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(lorq_stream_read(jpc_streamlist_get(list, 1), buf, 8), 2);
    jpc_streamlist_destroy(list);
    jpc_ppxstab_destroy(tab);
  }
  for (const std::vector<std::string> &bad : {std::vector<std::string>{g1 + g2.substr(0, 2), g2.substr(2)},
                                              std::vector<std::string>{g1, std::string()},
                                              std::vector<std::string>{g1 + g2.substr(0, 5)}}) {
    // A length split over two entries, an empty entry where a length is
    // due, data running out.
    jpc_ppxstab_t *tab = table(bad);
    // A refusal returns null and leaves the table intact, so the caller still has to destroy it.
    EXPECT_EQ(jpc_ppmstabtostreams(tab), nullptr);
    jpc_ppxstab_destroy(tab);
  }
}

TEST(JpcDec, SegmentList) {
  jpc_dec_seglist_t list{};
  jpc_dec_seg_t *a = jpc_seg_alloc(), *b = jpc_seg_alloc(), *c = jpc_seg_alloc();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->passno, -1);
  EXPECT_EQ(a->lyrno, -1);
  // The second argument is the node to insert after. The tail of an empty list is null, so the
  // first node is inserted after null and becomes both head and tail.
  jpc_seglist_insert(&list, list.tail, a);
  jpc_seglist_insert(&list, list.tail, c);
  // Inserting after a node in the middle has to repair the links on both sides; the checks below
  // follow them in each direction.
  jpc_seglist_insert(&list, a, b);
  EXPECT_EQ(list.head, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(list.tail, c);
  EXPECT_EQ(c->prev, b);
  jpc_seglist_remove(&list, c);
  EXPECT_EQ(list.tail, b);
  // A removed node loses its old links, so it can be inserted again without pointing into the list
  // it left.
  EXPECT_EQ(c->prev, nullptr);
  jpc_seglist_remove(&list, a);
  EXPECT_EQ(list.head, b);
  EXPECT_EQ(b->prev, nullptr);
  jpc_seglist_remove(&list, b);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  // Removing a segment only unlinks it. The caller still owns it and has to free it.
  jpc_seg_destroy(a);
  jpc_seg_destroy(b);
  jpc_seg_destroy(c);
}

// ---------------------------------------------------------------------------
// Damaged and unusual files
// ---------------------------------------------------------------------------

// Every file of the damaged-file corpus, decoded in this process (the
// sanitizers watch) the way the transcoder does: its format detected, the
// image decoded and written as PNM, each step either succeeding or failing
// with a message.
std::vector<std::string> corrupt_files() {
  std::vector<std::string> names;
  const std::string dir = lorqtest::testdata("corrupt");
  if (DIR *d = dir.empty() ? nullptr : opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("");  // one case, which skips
  return names;
}

class CorruptFile : public testing::TestWithParam<std::string> {};

TEST_P(CorruptFile, DecodesOrFailsWithAMessage) {
  if (GetParam().empty()) GTEST_SKIP() << "test data corrupt/ not found";
  Registry reg;
  const std::string path = lorqtest::testdata("corrupt") + "/" + GetParam();
  StreamPtr in(lorq_stream_fopen(path.c_str(), "rb"));
  ASSERT_TRUE(in) << path;
  const int fmt = lorq_image_getfmt(in.get());
  ASSERT_GE(fmt, 0) << "format not detected";
  testing::internal::CaptureStderr();
  ImagePtr im(lorq_image_decode(in.get(), fmt, nullptr));
  const std::string err = testing::internal::GetCapturedStderr();
  if (!im) {
    EXPECT_NE(err, "") << "decoding failed without a message";
    return;
  }
  ASSERT_GT(lorq_image_numcmpts(im.get()), 0);
  for (int c = 0; c < lorq_image_numcmpts(im.get()); ++c) {
    EXPECT_GT(lorq_image_cmptwidth(im.get(), c), 0) << c;
    EXPECT_GT(lorq_image_cmptheight(im.get(), c), 0) << c;
  }
  std::string pnm, encerr;
  if (lorqtest::encode_with(lorq_image_lookupfmtbyname("pnm")->ops.encode, im.get(), nullptr, &pnm, &encerr) != 0) {
    EXPECT_NE(encerr, "") << "writing PNM failed without a message";
  }
}

std::string param_name(const testing::TestParamInfo<std::string> &info) {
  std::string name = info.param.empty() ? "none" : info.param;
  for (char &ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorruptFile, testing::ValuesIn(corrupt_files()), param_name);

// The transcoder's exit status on damaged files: 0 for one that decodes with
// a warning, 1 with an error line for one that does not (the files above
// cover the decoding itself).
TEST(JpcDec, CorruptFilesThroughTheTranscoder) {
  LORQ_REQUIRE_DATA(dir, "corrupt");
  if (access(lorqtest::program_path("lorq").c_str(), X_OK) != 0) GTEST_SKIP() << "lorq program not built";
  const struct {
    const char *name;
    int status;
    const char *message;
  } cases[] = {
      {"issue399.j2k", 0, "warning: ignoring trailing garbage (3871 bytes)\n"},
      {"broken1.jp2", 1, "error: cannot load image data\n"},
      {"issue1472-bigloop.j2k", 1, "error: cannot load image data\n"},
  };
  const std::string out = lorqtest::scratch_path("corrupt.pnm");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", dir + "/" + c.name, "-T", "pnm", "-F", out});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err.substr(0, 2000);
    // A file that decodes gives the image the decoder gives for it here; one
    // that does not leaves no output.
    if (c.status == 0) {
      lorq_init();
      lorqtest::ImagePtr got = lorqtest::decode_file(out), want = lorqtest::decode_file(dir + "/" + c.name);
      ASSERT_TRUE(got && want);
      EXPECT_EQ(lorqtest::read_file(out).substr(0, 1), "P");
      ASSERT_EQ(lorq_image_numcmpts(got.get()), lorq_image_numcmpts(want.get()));
      for (int k = 0; k < lorq_image_numcmpts(want.get()); ++k) {
        EXPECT_EQ(lorq_image_cmptwidth(got.get(), k), lorq_image_cmptwidth(want.get(), k));
        EXPECT_TRUE(lorqtest::cmpt_samples(got.get(), k) == lorqtest::cmpt_samples(want.get(), k)) << "component " << k;
      }
    } else {
      EXPECT_NE(access(out.c_str(), F_OK), 0) << "output left by a failed run";
    }
    unlink(out.c_str());
  }
}

}  // namespace
