// Command-line option parser: option forms, arguments, end of options and
// the diagnostics for erroneous words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lorq/lorq_getopt.h"

namespace {

const lorq_opt_t opts[] = {
    {0, "alpha", 0},
    {1, "a", 0},
    {2, "file", LORQ_OPT_HASARG},
    {2, "f", LORQ_OPT_HASARG},
    {3, "x", 0},
    {4, "dup", 0},
    {5, "dup", 0},  // shadowed: the first row of a name wins
    {-1, "after", 0},  // a negative id ends the table
    {6, "late", 0},
    {-1, nullptr, 0},
};

struct Step {
  int id;
  const char *arg;  // expected lorq_optarg for a returned option
};

struct Case {
  std::vector<std::string> words;
  std::vector<Step> steps;  // returns up to and including the first -1
  int optind;               // lorq_optind after the last step
  std::string err;          // everything printed
  int opterr = 1;
};

const Case cases[] = {
    {{"prog"}, {{-1, nullptr}}, 1, ""},
    {{}, {{-1, nullptr}}, 0, ""},
    {{"prog", "-a", "--alpha", "--a", "rest", "-x"}, {{1, nullptr}, {0, nullptr}, {1, nullptr}, {-1, nullptr}}, 4, ""},
    {{"prog", "-f", "-x", "--file", "", "-x"}, {{2, "-x"}, {2, ""}, {3, nullptr}, {-1, nullptr}}, 6, ""},
    {{"prog", "--", "-a"}, {{-1, nullptr}}, 2, ""},
    {{"prog", "--dup"}, {{4, nullptr}, {-1, nullptr}}, 2, ""},
    {{"prog", "-"}, {{'?', nullptr}, {-1, nullptr}}, 2, "error: unknown short option -\n"},
    {{"prog", "-ax"}, {{'?', nullptr}}, 2, "error: unknown short option -ax\n"},
    {{"prog", "-q", "-a"}, {{'?', nullptr}, {1, nullptr}}, 3, "error: unknown short option -q\n"},
    {{"prog", "-alpha"}, {{'?', nullptr}}, 2, "error: unknown short option -alpha\n"},
    {{"prog", "--nope"}, {{'?', nullptr}}, 2, "error: unknown long option --nope\n"},
    {{"prog", "--alpha=1"}, {{'?', nullptr}}, 2, "error: unknown long option --alpha=1\n"},
    {{"prog", "--after"}, {{'?', nullptr}}, 2, "error: unknown long option --after\n"},
    {{"prog", "--late"}, {{'?', nullptr}}, 2, "error: unknown long option --late\n"},
    {{"prog", "--file"}, {{'?', nullptr}, {-1, nullptr}}, 2, "error: missing argument for option --file\n"},
    {{"prog", "-f"}, {{'?', nullptr}}, 2, "error: missing argument for option -f\n"},
    {{"prog", "--nope", "-f"}, {{'?', nullptr}, {'?', nullptr}}, 3, "", 0},
};

TEST(Getopt, Table) {
  for (const Case &c : cases) {
    std::string desc;
    for (const auto &w : c.words) desc += "[" + w + "]";
    SCOPED_TRACE(desc);

    std::vector<std::string> words = c.words;
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    lorq_optind = 0;
    lorq_opterr = c.opterr;
    lorq_optarg = nullptr;
    testing::internal::CaptureStderr();
    for (const Step &s : c.steps) {
      int r = lorq_getopt(argc, argv.data(), opts);
      ASSERT_EQ(r, s.id);
      if (r >= 0 && r != '?') {
        if (s.arg) {
          ASSERT_NE(lorq_optarg, nullptr);
          EXPECT_STREQ(lorq_optarg, s.arg);
          // The argument is the word itself, not a copy.
          EXPECT_EQ(lorq_optarg, argv[lorq_optind - 1]);
        } else {
          EXPECT_EQ(lorq_optarg, nullptr);
        }
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(lorq_optind, c.optind);
  }
  lorq_opterr = 1;
}

// Once the options are exhausted the parser keeps answering -1 without
// moving past the first operand.
TEST(Getopt, StaysAtFirstOperand) {
  std::string w0 = "prog", w1 = "-x", w2 = "file";
  char *argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
  lorq_optind = 0;
  EXPECT_EQ(lorq_getopt(3, argv, opts), 3);
  EXPECT_EQ(lorq_getopt(3, argv, opts), -1);
  EXPECT_EQ(lorq_getopt(3, argv, opts), -1);
  EXPECT_EQ(lorq_optind, 2);
}

}  // namespace
