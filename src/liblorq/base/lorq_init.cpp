// Library initialisation: fills the format registry in its fixed order.
#include <cstdlib>

#include "formats/lorq_formats.h"
#include "lorq/lorq_image.h"

int lorq_init() {
  lorq_formats_register();
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(lorq_cleanup);
  }
  return 0;
}

void lorq_cleanup() { lorq_image_clearfmts(); }
