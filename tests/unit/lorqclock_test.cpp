// The timer demonstration program: output lines, delay measurement, usage.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The four result lines with their labels; returns the measured delay.
double check_lines(const std::string &out) {
  const std::vector<std::string> labels = {"lorq_tmr_start ", "lorq_tmr_stop  ", "zero time ", "time delay "};
  const std::vector<std::string> units = {" us", " us", " us", " s"};
  auto lines = lines_of(out);
  EXPECT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(out.back(), '\n');
  if (lines.size() != 4) return -1;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].rfind(labels[i], 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].size() - units[i].size()), units[i]) << lines[i];
  }
  // Eight decimals on the delay.
  const std::string &last = lines[3];
  size_t dot = last.find('.');
  EXPECT_NE(dot, std::string::npos);
  EXPECT_EQ(last.size() - dot - 1, 8u + units[3].size()) << last;
  return std::strtod(last.c_str() + labels[3].size(), nullptr);
}

TEST(Lorqclock, MeasuresOneSecond) {
  auto r = lorqtest::run_program("lorqclock", {"1000"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  double delay = check_lines(r.out);
  EXPECT_GE(delay, 0.9);
  EXPECT_LE(delay, 2.0);
  // The averages over 1000 calls are finite, non-negative numbers.
  for (const std::string &line : lines_of(r.out)) {
    if (line.rfind("time delay", 0) == 0) continue;
    double v = std::strtod(line.c_str() + line.find_first_of("0123456789-"), nullptr);
    EXPECT_TRUE(std::isfinite(v) && v >= 0) << line;
  }
}

TEST(Lorqclock, ZeroRepetitions) {
  // The averages divide by zero; the delay is still measured.
  auto r = lorqtest::run_program("lorqclock", {"0"});
  EXPECT_EQ(r.status, 0);
  double delay = check_lines(r.out);
  EXPECT_GE(delay, 0.9);
  EXPECT_LE(delay, 2.0);
}

TEST(Lorqclock, NoArgument) {
  auto r = lorqtest::run_program("lorqclock", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "bad usage :P\n");
}

}  // namespace
