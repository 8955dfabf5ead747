// lorqclock: measures the cost of starting and stopping the library's
// interval timer, the time an empty interval measures, and how a one-second
// sleep is measured.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lorq/lorq_tmr.h"
#include "lorq_input.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "bad usage :P\n");
    return EXIT_FAILURE;
  }
  long lv = std::strtol(argv[1], nullptr, 10);
  int n = lv > INT_MAX ? INT_MAX : lv < INT_MIN ? INT_MIN : static_cast<int>(lv);

  lorq_tmr_t t, u;

  lorq_tmr_start(&t);
  for (int i = 0; i < n; ++i) lorq_tmr_start(&u);
  lorq_tmr_stop(&t);
  std::printf("lorq_tmr_start %.3f us\n", lorq_tmr_get(&t) / n * 1000000.0);

  lorq_tmr_start(&t);
  for (int i = 0; i < n; ++i) lorq_tmr_stop(&u);
  lorq_tmr_stop(&t);
  std::printf("lorq_tmr_stop  %.3f us\n", lorq_tmr_get(&t) / n * 1000000.0);

  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    lorq_tmr_start(&t);
    lorq_tmr_stop(&t);
    sum += lorq_tmr_get(&t);
  }
  std::printf("zero time %.3f us\n", sum / n * 1000000.0);

  lorq_tmr_start(&t);
  sleep(1);
  lorq_tmr_stop(&t);
  std::printf("time delay %.8f s\n", lorq_tmr_get(&t));

  return finish_stdout();
}
