/* The library called from C through all its public headers: an image is
   built, coded to JP2 and back in memory through the inline helpers and the
   exported functions, and a failing decode reports its message to a
   message sink instead of standard error. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "lorq_all_headers.h"

/* Counted by CHECK and turned into the exit status at the end of main, so one run reports as many
   failed checks as it can reach. */
static int failures = 0;

/* The do/while (0) wrapper makes the macro a single statement that takes its semicolon like a
   call. A failed check prints its own source text and carries on, so code that would use a null
   pointer afterwards needs its own test, as main has for image, back and the matrices. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Invariant: text[len] is the terminating zero and len stays at 1023 or less, whatever the sink is
   handed. */
typedef struct {
  char text[1024];
  size_t len;
} messages_t;

static void collect(void *arg, const char *text, size_t len) {
  messages_t *m = (messages_t *)arg;
  /* Text that does not fit is cut, with one byte kept for the terminator: at len 1020 at most 3
     more bytes are taken, and at 1023 none. */
  if (len > sizeof m->text - 1 - m->len) len = sizeof m->text - 1 - m->len;
  memcpy(m->text + m->len, text, len);
  m->len += len;
  m->text[m->len] = '\0';
}

/* A 3-component 8-bit image of w x h samples with a pattern in it. */
static lorq_image_t *make_image(int w, int h) {
  lorq_image_cmptparm_t parms[3];
  for (int c = 0; c < 3; ++c) {
    /* The origin, the sampling steps, the size, then 8 bits unsigned; w and h are not constants,
       so the struct is built inside the loop. */
    lorq_image_cmptparm_t p = {0, 0, 1, 1, w, h, 8, 0};
    parms[c] = p;
  }
  lorq_image_t *image = lorq_image_create(3, parms, LORQ_CLRSPC_SRGB);
  if (!image) return NULL;
  for (int c = 0; c < 3; ++c) {
    lorq_image_setcmpttype(image, c, LORQ_IMAGE_CT_COLOR(c));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) lorq_image_writecmptsample(image, c, x, y, (x * 7 + y * 3 + c * 50) & 0xff);
  }
  return image;
}

int main(void) {
  CHECK(lorq_init() == 0);
  CHECK(strcmp(lorq_getversion(), LORQ_VERSION) == 0);

  size_t product;
  bool fits = lorq_safe_size_mul((size_t)1 << 20, 4096, &product);
  CHECK(fits && product == (size_t)1 << 32);
  /* Doubling the largest size_t cannot be represented, so the helper has to report false. */
  CHECK(!lorq_safe_size_mul((size_t)-1, 2, &product));
  CHECK(lorq_clrspc_fam(LORQ_CLRSPC_SRGB) == LORQ_CLRSPC_FAM_RGB);
  CHECK(LORQ_ICC_SIG('R', 'G', 'B', ' ') == LORQ_ICC_CS_RGB);

  lorq_image_t *image = make_image(37, 21);
  CHECK(image != NULL);
  if (!image) return 1;
  CHECK(lorq_image_numcmpts(image) == 3 && lorq_image_width(image) == 37 && lorq_image_height(image) == 21);

  /* Code the image into a growable memory stream and decode it again. */
  lorq_stream_t *mem = lorq_stream_memopen(NULL, 0);
  CHECK(mem != NULL);
  int jp2 = lorq_image_strtofmt("jp2");
  CHECK(jp2 >= 0 && strcmp(lorq_image_fmttostr(jp2), "jp2") == 0);
  CHECK(lorq_image_encode(image, mem, jp2, "numrlvls=3") == 0);
  CHECK(lorq_stream_flush(mem) == 0);
  /* Encoding leaves the position behind the last byte; without the rewind, detection and decoding
     would start at the end of the data. */
  CHECK(lorq_stream_rewind(mem) == 0);
  CHECK(lorq_image_getfmt(mem) == jp2);
  /* The format -1 asks for detection. There is no rewind after lorq_image_getfmt above, so this
     also needs detection to leave the stream at its start. */
  lorq_image_t *back = lorq_image_decode(mem, -1, NULL);
  CHECK(back != NULL);
  lorq_stream_close(mem);
  if (back) {
    CHECK(lorq_image_clrspc(back) == LORQ_CLRSPC_SRGB);
    lorq_matrix_t *a = lorq_matrix_create(21, 37);
    lorq_matrix_t *b = lorq_matrix_create(21, 37);
    CHECK(a && b);
    /* CHECK does not stop on a failed allocation, so the loop condition tests both matrices again. */
    for (int c = 0; a && b && c < 3; ++c) {
      CHECK(lorq_image_cmptprec(back, c) == 8 && !lorq_image_cmptsgnd(back, c));
      CHECK(lorq_image_readcmpt(image, c, 0, 0, 37, 21, a) == 0);
      CHECK(lorq_image_readcmpt(back, c, 0, 0, 37, 21, b) == 0);
      /* No rate was given to the encoder, and the test demands equality sample by sample, not mere
         likeness. */
      CHECK(lorq_matrix_cmp(a, b) == 0);
      /* The pattern of make_image worked out again for the last sample: 36 * 7 + 20 * 3 = 312, so
         component 0 holds 312 & 255 = 56. Both formulas must change together. */
      CHECK(lorq_matrix_get(b, 20, 36) == ((36 * 7 + 20 * 3 + c * 50) & 0xff));
    }
    lorq_matrix_destroy(a);
    lorq_matrix_destroy(b);
    lorq_image_destroy(back);
  }

  /* The encoder's published options, and the same options as typed values
     and as text coding the same bytes (the guide's example). */
  const lorq_optinfo_t *first = lorq_image_optinfo(jp2, 1, 0);
  CHECK(first && strcmp(first->name, "rate") == 0 && first->kind == LORQ_OPTKIND_RATE);
  /* With 0 instead of 1 as the second argument, the options asked for are the decoder's. */
  const lorq_optinfo_t *limit = lorq_image_optinfo(jp2, 0, 0);
  CHECK(limit && strcmp(limit->name, "maxsamples") == 0 && limit->kind == LORQ_OPTKIND_INT && limit->lo == 1);
  const double layers[] = {0.01, 0.05};
  const lorq_optval_t opts[] = {
      {"rate", LORQ_OPTVAL_REAL, 0, 0.1, NULL, NULL, NULL, 0},
      {"ilyrrates", LORQ_OPTVAL_REALS, 0, 0, NULL, NULL, layers, 2},
      {"prg", LORQ_OPTVAL_TEXT, 0, 0, "rpcl", NULL, NULL, 0},
      {"sop", LORQ_OPTVAL_NONE, 0, 0, NULL, NULL, NULL, 0},
  };
  lorq_stream_t *typed = lorq_stream_memopen(NULL, 0), *text = lorq_stream_memopen(NULL, 0);
  CHECK(typed && text);
  if (typed && text) {
    /* The 4 is the number of entries in opts and has to follow any change to that array. */
    CHECK(lorq_image_encode_opts(image, typed, jp2, opts, 4) == 0);
    CHECK(lorq_image_encode(image, text, jp2, "rate=0.1 ilyrrates=0.01,0.05 prg=rpcl sop") == 0);
    /* Just the object pointers are taken here; buf_ and len_ are read after the flush below, once
       buffered bytes have reached the objects. */
    const lorq_stream_memobj_t *t = (const lorq_stream_memobj_t *)typed->obj_;
    const lorq_stream_memobj_t *x = (const lorq_stream_memobj_t *)text->obj_;
    CHECK(lorq_stream_flush(typed) == 0 && lorq_stream_flush(text) == 0);
    /* A length above 0 keeps two empty outputs from passing as equal, and equal lengths keep
       memcmp within both buffers. */
    CHECK(t->len_ > 0 && t->len_ == x->len_ && memcmp(t->buf_, x->buf_, (size_t)t->len_) == 0);
  }
  lorq_stream_close(typed);
  lorq_stream_close(text);
  lorq_image_destroy(image);

  /* Garbage is refused with a message, which goes to the sink. */
  char junk[64];
  memset(junk, 0, sizeof junk);
  memcpy(junk, "\xff\x4f\xff\x51", 4);
  messages_t messages = {"", 0};
  /* The sink keeps a pointer to messages, which therefore has to outlive it; the previous sink is
     put back below, before main returns. */
  lorq_msgsink_t sink = {collect, &messages};
  lorq_msgsink_t old = lorq_setmsgsink(sink);
  CHECK(old.write == NULL);
  lorq_stream_t *in = lorq_stream_memopen(junk, (int)sizeof junk);
  CHECK(in != NULL);
  CHECK(lorq_image_decode(in, lorq_image_strtofmt("jpc"), NULL) == NULL);
  lorq_stream_close(in);
  lorq_setmsgsink(old);
  CHECK(messages.len > 0 && messages.text[messages.len - 1] == '\n');

  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
