// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The words every program answers the same way before doing anything.
#include "common/program_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace gvk {
namespace {

// What a FILE* got, read back.
std::string contents(std::FILE* f) {
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

// The version at the top of the package's changelog, "gravlok (1.2.3) ...",
// without a Debian revision.
std::string package_version() {
  std::ifstream changelog(std::string(GRAVLOK_SOURCE_DIR) + "/packaging/debian/changelog");
  std::string first;
  std::getline(changelog, first);
  const size_t open = first.find('('), close = first.find_first_of("-)", open);
  EXPECT_NE(close, std::string::npos) << first;
  return close == std::string::npos ? "" : first.substr(open + 1, close - open - 1);
}

struct OptionCase {
  std::vector<const char*> args;  // after the program name
  const char* usage;
  int status;        // -1: the program goes on
  const char* out;   // "VERSION" stands for the package's version text
};

using Answer = std::optional<int> (*)(int, char* const*, const char*, const char*, std::FILE*);

// Each case's command line answered (or not) as the case says.
void check_cases(const std::vector<OptionCase>& cases, Answer answer) {
  for (const OptionCase& c : cases) {
    std::vector<char*> argv{const_cast<char*>("prog")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const std::optional<int> status = answer(static_cast<int>(argv.size()), argv.data(), "prog", c.usage, out);
    EXPECT_EQ(status.value_or(-1), c.status);
    std::string want = c.out;
    const std::string text = contents(out);
    std::fclose(out);
    if (const size_t at = want.find("VERSION"); at != std::string::npos) want.replace(at, 7, package_version());
    EXPECT_EQ(text, want);
  }
}

TEST(StandardOptions, OnlyALoneVersionOrHelpIsAnsweredEverythingElseGoesOn) {
  const std::vector<OptionCase> cases = {
      {{"--version"}, nullptr, 0, "prog VERSION\n"},
      {{"--version"}, "usage: prog", 0, "prog VERSION\n"},
      {{"--help"}, "usage: prog", 0, "usage: prog\n"},
      {{"--help"}, nullptr, -1, ""},  // a program without a usage line answers its own --help
      {{}, "usage: prog", -1, ""},
      {{"--version", "x"}, "usage: prog", -1, ""},
      {{"-v"}, "usage: prog", -1, ""},
      {{"--versions"}, "usage: prog", -1, ""},
      {{"192.0.2.20"}, "usage: prog", -1, ""},
  };
  check_cases(cases, answer_standard_options);
}

// dns-skelk's first argument is an address or one of the two words; whatever
// follows it is ignored, so "--help x" is answered, and "ADDRESS --help" goes on.
TEST(StandardOptions, AsFirstArgumentTheWordIsAnsweredWhateverFollows) {
  const std::vector<OptionCase> cases = {
      {{"--version"}, "usage: prog", 0, "prog VERSION\n"},
      {{"--help"}, "usage: prog", 0, "usage: prog\n"},
      {{"--help", "192.0.2.20"}, "usage: prog", 0, "usage: prog\n"},
      {{"--version", "x", "y"}, "usage: prog", 0, "prog VERSION\n"},
      {{}, "usage: prog", -1, ""},
      {{"192.0.2.20"}, "usage: prog", -1, ""},
      {{"192.0.2.20", "--help"}, "usage: prog", -1, ""},
      {{"--frobnicate"}, "usage: prog", -1, ""},
  };
  check_cases(cases, answer_standard_first_argument);
}

}  // namespace
}  // namespace gvk
