// Builds the two ICC profiles compiled into the library from published
// colorimetry and prints them as the C++ source of lorq_iccdata.cpp.
//
//   sRGB: primaries and white of IEC 61966-2.1 (R 0.64,0.33; G 0.30,0.60;
//   B 0.15,0.06; D65 0.3127,0.3290), colorants adapted to the D50
//   connection space with the Bradford transform, tone curve sampled at
//   1024 points.
//   Grey: the sRGB tone curve, sampled at the same 1024 points, so that
//   grey data converted to sRGB keeps its levels (greyscale JP2 data and
//   greymaps are coded with that curve).
//
// Usage: lorq_mkiccdata > src/liblorq/base/lorq_iccdata.cpp
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

void put16(bytes &b, unsigned v) {
  b.push_back((v >> 8) & 0xff);
  b.push_back(v & 0xff);
}
void put32(bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
void putsig(bytes &b, const char *s) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(s[i]));
}
int32_t s15f16(double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); }

struct xyz {
  double x, y, z;
};

// Connection-space white, exactly as the ICC encodes it.
const xyz d50 = {0.9642, 1.0, 0.8249};

bytes xyztype(int32_t x, int32_t y, int32_t z) {
  bytes b;
  putsig(b, "XYZ ");
  put32(b, 0);
  put32(b, static_cast<uint32_t>(x));
  put32(b, static_cast<uint32_t>(y));
  put32(b, static_cast<uint32_t>(z));
  return b;
}
bytes xyztype(const xyz &v) { return xyztype(s15f16(v.x), s15f16(v.y), s15f16(v.z)); }

bytes desctype(const std::string &s) {
  bytes b;
  putsig(b, "desc");
  put32(b, 0);
  put32(b, static_cast<uint32_t>(s.size() + 1));
  for (char c : s) b.push_back(static_cast<unsigned char>(c));
  b.push_back(0);
  put32(b, 0);  // Unicode language code
  put32(b, 0);  // Unicode count
  put16(b, 0);  // ScriptCode code
  b.push_back(0);  // ScriptCode count
  b.insert(b.end(), 67, 0);
  return b;
}

bytes texttype(const std::string &s) {
  bytes b;
  putsig(b, "text");
  put32(b, 0);
  for (char c : s) b.push_back(static_cast<unsigned char>(c));
  b.push_back(0);
  return b;
}

bytes curvtype(const std::vector<unsigned> &ents) {
  bytes b;
  putsig(b, "curv");
  put32(b, 0);
  put32(b, static_cast<uint32_t>(ents.size()));
  for (unsigned e : ents) put16(b, e);
  return b;
}

struct tag {
  const char *sig;
  int data;  // index into the data blocks; tags with the same index share
};

// Lays out a profile: header, tag table, then the data blocks in order,
// each but the last padded to a multiple of 4 bytes.
bytes profile(const char *clas, const char *colorspc, const std::vector<tag> &tags,
              const std::vector<bytes> &blocks) {
  std::vector<uint32_t> offs(blocks.size());
  uint32_t off = 128 + 4 + 12 * static_cast<uint32_t>(tags.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    offs[i] = off;
    off += static_cast<uint32_t>(blocks[i].size());
    if (i + 1 < blocks.size()) off = (off + 3) & ~3u;
  }
  bytes b;
  put32(b, off);             // size
  put32(b, 0);               // preferred CMM: none
  put32(b, 0x02100000);      // version 2.1
  putsig(b, clas);
  putsig(b, colorspc);
  putsig(b, "XYZ ");
  const unsigned when[6] = {2024, 1, 1, 0, 0, 0};
  for (unsigned v : when) put16(b, v);
  putsig(b, "acsp");
  put32(b, 0);  // platform
  put32(b, 0);  // flags
  put32(b, 0);  // maker
  put32(b, 0);  // model
  put32(b, 0);  // attributes
  put32(b, 0);
  put32(b, 0);  // perceptual intent
  put32(b, static_cast<uint32_t>(s15f16(d50.x)));
  put32(b, static_cast<uint32_t>(s15f16(d50.y)));
  put32(b, static_cast<uint32_t>(s15f16(d50.z)));
  putsig(b, "lorq");
  b.insert(b.end(), 44, 0);
  put32(b, static_cast<uint32_t>(tags.size()));
  for (const tag &t : tags) {
    putsig(b, t.sig);
    put32(b, offs[t.data]);
    put32(b, static_cast<uint32_t>(blocks[t.data].size()));
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    b.resize(offs[i], 0);
    b.insert(b.end(), blocks[i].begin(), blocks[i].end());
  }
  if (b.size() != off) std::abort();
  return b;
}

// XYZ of a chromaticity with luminance Y = 1.
xyz fromxy(double x, double y) { return {x / y, 1.0, (1.0 - x - y) / y}; }

typedef double mat3[3][3];

void mul(const mat3 a, const mat3 b, mat3 r) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      r[i][j] = 0.0;
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    }
}
xyz apply(const mat3 m, const xyz &v) {
  return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}
bool inverse(const mat3 m, mat3 r) {
  double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::fabs(det) < 1e-12) return false;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
      r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
    }
  return true;
}

// The sRGB transfer function (encoded value to linear light), sampled at
// 1024 points and scaled to 0..65535.
std::vector<unsigned> srgb_curve() {
  std::vector<unsigned> curve(1024);
  for (int k = 0; k < 1024; ++k) {
    double v = k / 1023.0;
    double lin = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    curve[k] = static_cast<unsigned>(std::lround(lin * 65535.0));
  }
  return curve;
}

bytes make_srgb() {
  const xyz prim[3] = {fromxy(0.64, 0.33), fromxy(0.30, 0.60), fromxy(0.15, 0.06)};
  const xyz d65 = fromxy(0.3127, 0.3290);

  // Scale the primaries so that full red + green + blue gives the white.
  mat3 p = {{prim[0].x, prim[1].x, prim[2].x}, {prim[0].y, prim[1].y, prim[2].y},
            {prim[0].z, prim[1].z, prim[2].z}};
  mat3 pinv;
  if (!inverse(p, pinv)) std::abort();
  xyz s = apply(pinv, d65);
  const double sc[3] = {s.x, s.y, s.z};

  // Bradford chromatic adaptation from D65 to D50.
  const mat3 brad = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
  mat3 bradinv;
  if (!inverse(brad, bradinv)) std::abort();
  xyz src = apply(brad, d65), dst = apply(brad, d50);
  mat3 gain = {{dst.x / src.x, 0, 0}, {0, dst.y / src.y, 0}, {0, 0, dst.z / src.z}};
  mat3 t, adapt;
  mul(gain, brad, t);
  mul(bradinv, t, adapt);

  int32_t col[3][3];  // col[j] = X, Y, Z of colorant j
  for (int j = 0; j < 3; ++j) {
    xyz c = {prim[j].x * sc[j], prim[j].y * sc[j], prim[j].z * sc[j]};
    xyz a = apply(adapt, c);
    col[j][0] = s15f16(a.x);
    col[j][1] = s15f16(a.y);
    col[j][2] = s15f16(a.z);
  }
  // Rounding may leave the sums a unit off the encoded white; put the
  // difference on the largest contribution so that full drive gives D50
  // exactly.
  const int32_t white[3] = {s15f16(d50.x), s15f16(d50.y), s15f16(d50.z)};
  for (int i = 0; i < 3; ++i) {
    int32_t sum = col[0][i] + col[1][i] + col[2][i];
    int big = 0;
    for (int j = 1; j < 3; ++j)
      if (col[j][i] > col[big][i]) big = j;
    col[big][i] += white[i] - sum;
  }

  const std::vector<unsigned> curve = srgb_curve();

  auto view = [&] {
    bytes b;
    putsig(b, "view");
    put32(b, 0);
    xyz ill = {d65.x * 80.0, 80.0, d65.z * 80.0};  // 80 cd/m2 display
    xyz sur = {d65.x * 16.0, 16.0, d65.z * 16.0};  // 20 % surround
    for (const xyz &v : {ill, sur}) {
      put32(b, static_cast<uint32_t>(s15f16(v.x)));
      put32(b, static_cast<uint32_t>(s15f16(v.y)));
      put32(b, static_cast<uint32_t>(s15f16(v.z)));
    }
    put32(b, 2);  // D65
    return b;
  };
  auto meas = [&] {
    bytes b;
    putsig(b, "meas");
    put32(b, 0);
    put32(b, 1);  // CIE 1931 observer
    put32(b, 0);  // no backing
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);  // geometry unknown
    put32(b, static_cast<uint32_t>(std::lround(0.01 * 65536.0)));  // 1 % flare
    put32(b, 2);  // D65
    return b;
  };
  auto sig = [&] {
    bytes b;
    putsig(b, "sig ");
    put32(b, 0);
    putsig(b, "CRT ");
    return b;
  };

  std::vector<bytes> blocks = {
      desctype("sRGB IEC61966-2.1"),
      texttype("No copyright; computed from IEC 61966-2.1"),
      xyztype(d65),
      xyztype(0, 0, 0),
      xyztype(col[0][0], col[0][1], col[0][2]),
      xyztype(col[1][0], col[1][1], col[1][2]),
      xyztype(col[2][0], col[2][1], col[2][2]),
      desctype("IEC http://www.iec.ch"),
      desctype("IEC 61966-2.1 Default RGB colour space - sRGB"),
      desctype("Reference Viewing Condition in IEC61966-2.1"),
      view(),
      xyztype({d65.x * 80.0, 80.0, d65.z * 80.0}),
      meas(),
      sig(),
      curvtype(curve),
  };
  std::vector<tag> tags = {{"desc", 0}, {"cprt", 1}, {"wtpt", 2},  {"bkpt", 3},  {"rXYZ", 4},  {"gXYZ", 5},
                           {"bXYZ", 6}, {"dmnd", 7}, {"dmdd", 8},  {"vued", 9},  {"view", 10}, {"lumi", 11},
                           {"meas", 12}, {"tech", 13}, {"rTRC", 14}, {"gTRC", 14}, {"bTRC", 14}};
  return profile("mntr", "RGB ", tags, blocks);
}

bytes make_sgray() {
  const xyz d65 = fromxy(0.3127, 0.3290);
  std::vector<bytes> blocks = {
      desctype("Grey, sRGB tone curve"),
      texttype("No copyright; the IEC 61966-2.1 tone curve, made by liblorq"),
      xyztype(d65),
      curvtype(srgb_curve()),
  };
  std::vector<tag> tags = {{"desc", 0}, {"cprt", 1}, {"wtpt", 2}, {"kTRC", 3}};
  return profile("scnr", "GRAY", tags, blocks);
}

void print(const char *name, const bytes &b) {
  std::printf("const unsigned char lorq_iccprofdata_%s[] = {", name);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % 12 == 0) std::printf("\n   ");
    std::printf(" 0x%02x,", b[i]);
  }
  std::printf("\n};\nconst int lorq_iccprofdata_%slen = %zu;\n", name, b.size());
}

}  // namespace

int main() {
  bytes srgb = make_srgb(), sgray = make_sgray();
  std::printf(
      "// Generated by tools/lorq_mkiccdata.cpp: do not edit.\n"
      "// The built-in ICC profiles: sRGB (IEC 61966-2.1 colorimetry adapted to D50)\n"
      "// and a grey profile with the sRGB tone curve.\n"
      "#include \"lorq/lorq_icc.h\"\n\n");
  print("srgb", srgb);
  std::printf("\n");
  print("sgray", sgray);
  std::fprintf(stderr, "srgb %zu bytes, sgray %zu bytes\n", srgb.size(), sgray.size());
  return 0;
}
