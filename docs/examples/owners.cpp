// Converts an image to the format that the output file's extension names,
// holding every object of the library in an owner of lorq/lorq_cxx.h, so
// that each way out releases what was made.  Usage: owners IN OUT
#include <cstdio>

#include "lorq/lorq_cxx.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
    return 1;
  }
  if (lorq_init()) return 1;
  const int outfmt = lorq_image_fmtfromname(argv[2]);
  if (outfmt < 0) {
    std::fprintf(stderr, "unknown output format: %s\n", argv[2]);
    return 1;
  }

  lorq::stream_ptr in = lorq::open_file(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  lorq::image_ptr image = lorq::decode_image(in.get(), -1, nullptr);
  if (!image) {
    std::fprintf(stderr, "cannot decode %s\n", argv[1]); // the input is closed all the same
    return 1;
  }
  in.reset(); // done with the input: closed now rather than at the end

  // The messages of the encoder are held back and shown only on failure.
  lorq::message_capture messages;
  lorq::stream_ptr out = lorq::open_file(argv[2], "wb");
  if (!out || lorq_image_encode(image.get(), out.get(), outfmt, nullptr)) {
    std::fprintf(stderr, "cannot encode %s:\n", argv[2]);
    messages.flush();
    out.reset();
    std::remove(argv[2]); // no partial file left behind
    return 1;
  }
  // Closing writes what the stream still buffers: its status tells whether
  // the file is complete, so the owner hands the stream over for it.
  if (lorq_stream_close(out.release())) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  messages.end();
  std::printf("%s: %s, %d x %d, %d component%s\n", argv[2], lorq_image_fmttostr(outfmt),
              static_cast<int>(lorq_image_width(image.get())), static_cast<int>(lorq_image_height(image.get())),
              lorq_image_numcmpts(image.get()), lorq_image_numcmpts(image.get()) == 1 ? "" : "s");
  return 0;
}
