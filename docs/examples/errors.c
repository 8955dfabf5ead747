/* How the library reports failures: by return values, by the kind of
   failure that a failed call records for the calling thread, and by
   messages that it prints on standard error or, as here, hands to a message
   sink of the calling thread.  Decodes FILE at the given debug level (default 0), then
   encodes a small image with a bad option, an unknown one and good ones.
   Usage: errors FILE [DEBUGLEVEL] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

/* The messages collected since the last report. */
typedef struct {
  char text[8192];
  size_t len;
} messages_t;

/* The sink: each message arrives as `len` characters, not terminated. */
static void collect(void *arg, const char *text, size_t len) {
  messages_t *m = (messages_t *)arg;
  if (len > sizeof m->text - 1 - m->len) len = sizeof m->text - 1 - m->len;
  memcpy(m->text + m->len, text, len);
  m->len += len;
  m->text[m->len] = '\0';
}

/* Prints the outcome of a call, its kind of failure and the messages it
   left, then forgets them. */
static void report(const char *what, int failed, messages_t *m) {
  printf("%s: %s\n", what, failed ? "failed" : "succeeded");
  if (failed) printf("kind: %s\n", lorq_errkind_tostr(lorq_geterrkind()));
  if (m->len) printf("%s%s", m->text, m->text[m->len - 1] == '\n' ? "" : "\n");
  m->len = 0;
  m->text[0] = '\0';
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s FILE [DEBUGLEVEL]\n", argv[0]);
    return 1;
  }
  if (lorq_init()) return 1;
  messages_t messages = {"", 0};
  lorq_msgsink_t sink = {collect, &messages};
  lorq_msgsink_t previous = lorq_setmsgsink(sink); /* for this thread only */

  /* Above 0, the codecs explain what they read (marker segments, boxes,
     packets); a few dumps go straight to standard error. */
  lorq_setdbglevel(argc == 3 ? atoi(argv[2]) : 0);
  lorq_stream_t *in = lorq_stream_fopen(argv[1], "rb");
  if (!in) { /* streams print nothing: the caller reports */
    fprintf(stderr, "cannot open %s: %s\n", argv[1], strerror(lorq_geterrno()));
    return 1;
  }
  lorq_image_t *image = lorq_image_decode(in, -1, NULL); /* null on failure */
  lorq_stream_close(in);
  report("decoding", image == NULL, &messages);
  lorq_image_destroy(image); /* null is fine */
  lorq_setdbglevel(0);

  /* A 64 x 64 grey image holding a gradient, coded with several option
     texts. */
  lorq_image_cmptparm_t parm = {0, 0, 1, 1, 64, 64, 8, 0}; /* grid position, steps, size, 8 bits unsigned */
  lorq_image_t *grey = lorq_image_create(1, &parm, LORQ_CLRSPC_SGRAY);
  if (!grey) return 1;
  lorq_image_setcmpttype(grey, 0, LORQ_IMAGE_CT_GRAY_Y);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) lorq_image_writecmptsample(grey, 0, x, y, 2 * x + y);
  const char *options[] = {"rate=abc", "rate=0.25 colour=blue", "rate=0.25 numrlvls=3"};
  for (int i = 0; i < 3; ++i) {
    lorq_stream_t *out = lorq_stream_memopen(NULL, 0);
    if (!out) return 1;
    int ret = lorq_image_encode(grey, out, lorq_image_strtofmt("jpc"), options[i]); /* 0: success */
    if (lorq_stream_close(out)) ret = -1;
    char what[64];
    snprintf(what, sizeof what, "encoding with \"%s\"", options[i]);
    report(what, ret != 0, &messages);
  }
  lorq_image_destroy(grey);

  lorq_setmsgsink(previous); /* messages go to standard error again */
  return 0;
}
