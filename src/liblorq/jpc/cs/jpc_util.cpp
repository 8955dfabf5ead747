// Miscellaneous helpers of the JPEG-2000 codec.
#include "jpc/cs/jpc_util.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lorq/lorq_malloc.h"

namespace {

// Counts the closing NUL, so at most 4095 characters of the text are parsed.
constexpr size_t JPC_ATOAF_BUFSIZE = 4096;

bool jpc_atoaf_isdelim(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

// Replaces every delimiter of the work buffer by a NUL, so that the tokens
// become strings, and returns how many tokens there are.
int jpc_atoaf_split(char *buf) {
  // A token is counted at its first character, so leading, trailing and repeated delimiters add
  // nothing: " 1,, 2" gives 2.
  int count = 0;
  bool intoken = false;
  for (char *p = buf; *p; ++p) {
    if (jpc_atoaf_isdelim(*p)) {
      *p = '\0';
      intoken = false;
    } else if (!intoken) {
      intoken = true;
      ++count;
    }
  }
  return count;
}

}  // namespace

int jpc_atoaf(const char *s, int *numvalues, double **values) {
  char buf[JPC_ATOAF_BUFSIZE];
  // The bounded scan leaves room for the NUL; a longer text is cut at that point, even in the
  // middle of a number.
  const size_t len = strnlen(s, JPC_ATOAF_BUFSIZE - 1);
  memcpy(buf, s, len);
  buf[len] = '\0';
  const int count = jpc_atoaf_split(buf);
  if (count == 0) {
    *numvalues = 0;
    *values = nullptr;
    return 0;
  }
  auto *vs = static_cast<double *>(lorq_alloc2(static_cast<size_t>(count), sizeof(double)));
  if (!vs) {
    return -1;
  }
  // Walk the NUL-separated tokens of the split buffer.
  int n = 0;
  // A token starts at a non-NUL character that is first or follows a NUL, the same rule
  // jpc_atoaf_split counts by, so n ends equal to count and every element is filled. A token that
  // is no number yields 0 from atof.
  for (size_t i = 0; i < len && n < count; ++i) {
    if (buf[i] != '\0' && (i == 0 || buf[i - 1] == '\0')) {
      vs[n++] = atof(&buf[i]);
    }
  }
  *numvalues = count;
  *values = vs;
  return 0;
}

lorq_seq_t *jpc_seq_upsample(const lorq_seq_t *x, int m) {
  const int start = lorq_seq_start(x);
  const int end = lorq_seq_end(x);
  if (m < 1) {
    return nullptr;
  }
  // Worked out in 64 bits so that the range check comes before narrowing. With start -2, end 3 and
  // m 2 the result runs from -4 to 5 (exclusive), without zeros after the last sample.
  const long long zstart = static_cast<long long>(start) * m;
  const long long zend = end > start ? static_cast<long long>(end - 1) * m + 1 : zstart;
  if (zstart < INT32_MIN || zend > INT32_MAX) {
    return nullptr;
  }
  lorq_seq_t *z = lorq_seq_create(static_cast<int>(zstart), static_cast<int>(zend));
  if (!z) {
    return nullptr;
  }
  for (int i = start; i < end; ++i) {
    // Only multiples of m are written, so the zeros between them have to come from
    // lorq_seq_create. The range check above also keeps i * m within an int.
    lorq_seq_set(z, i * m, lorq_seq_get(x, i));
  }
  return z;
}

jpc_fix_t jpc_seq_norm(const lorq_seq_t *x) {
  jpc_fix_t s = 0;
  for (int i = lorq_seq_start(x); i < lorq_seq_end(x); ++i) {
    const jpc_fix_t v = lorq_seq_get(x, i);
    // Each square is rounded down to a multiple of 1/8192, so stored values below 91 in magnitude
    // add nothing (90 * 90 = 8100, shifted right by 13, is 0).
    s = jpc_fix_add(s, jpc_fix_mul(v, v));
  }
  // A sum that wrapped past the 32-bit range would have no square root.
  if (s <= 0) {
    return 0;
  }
  return jpc_dbltofix(std::sqrt(jpc_fixtodbl(s)));
}

lorq_seq_t *jpc_seq_conv(const lorq_seq_t *x, const lorq_seq_t *y) {
  const int xs = lorq_seq_start(x), xe = lorq_seq_end(x);
  const int ys = lorq_seq_start(y), ye = lorq_seq_end(y);
  const long long zs = static_cast<long long>(xs) + ys;
  long long ze = static_cast<long long>(xe) + ye - 1;
  // An empty input gives an empty result; the plain formula could put the end before the start.
  if (xe <= xs || ye <= ys) {
    ze = zs;
  }
  if (zs < INT32_MIN || ze > INT32_MAX) {
    return nullptr;
  }
  lorq_seq_t *z = lorq_seq_create(static_cast<int>(zs), static_cast<int>(ze));
  if (!z) {
    return nullptr;
  }
  for (int i = static_cast<int>(zs); i < static_cast<int>(ze); ++i) {
    jpc_fix_t s = 0;
    for (int j = ys; j < ye; ++j) {
      // Samples of x outside its range count as zero. The index is formed in 64 bits because i - j
      // can leave the int range when the starts lie far apart.
      const long long k = static_cast<long long>(i) - j;
      if (k >= xs && k < xe) {
        s = jpc_fix_add(s, jpc_fix_mul(lorq_seq_get(y, j), lorq_seq_get(x, static_cast<int>(k))));
      }
    }
    lorq_seq_set(z, i, s);
  }
  return z;
}
