// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace gvk::firewall {
namespace {

int run(int (*command)(int, const char* const*), std::vector<const char*> argv) {
  return command(static_cast<int>(argv.size()), argv.data());
}

// A refused command line ends with status 2 before the packet filter is
// asked anything (without root, asking it would fail with status 1).
TEST(Commands, RefusedCommandLinesEndWithStatusTwo) {
  const std::vector<std::vector<const char*>> bad = {
      {"X"}, {"X", ""}, {"X", "1.2.3"}, {"X", "01.2.3.4"}, {"X", "1.2.3.4 "}, {"X", "1.2.3.4", "5.6.7.8"},
      {"X", "1.2.3.4; nft flush ruleset"},
  };
  for (const auto& argv : bad) {
    SCOPED_TRACE(std::to_string(argv.size()) + " words, " + (argv.size() > 1 ? argv[1] : "none"));
    EXPECT_EQ(run(block_ip, argv), kUsage);
    EXPECT_EQ(run(unblock_ip, argv), kUsage);
  }
  // Nor does any IPv6 text but one canonical key (an IPv4 address neither).
  const std::vector<std::vector<const char*>> bad6 = {
      {"X"}, {"X", ""}, {"X", "2001:db8::"}, {"X", "2001:db8::/64", "2001:db8:1::/64"}, {"X", "2001:db8::1/64"},
      {"X", "2001:DB8::/64"}, {"X", "2001:db8::/47"}, {"X", "::ffff:192.0.2.1/128"}, {"X", "1.2.3.4"},
      {"X", "2001:db8::/64; nft flush ruleset"},
  };
  for (const auto& argv : bad6) {
    SCOPED_TRACE(std::to_string(argv.size()) + " words, " + (argv.size() > 1 ? argv[1] : "none"));
    EXPECT_EQ(run(block_ip6, argv), kUsage);
    EXPECT_EQ(run(unblock_ip6, argv), kUsage);
  }
  test::TempDir dir;
  const std::string blacklist = dir / "blacklist";
  const char* const with_argument[] = {"X", "now"};
  EXPECT_EQ(init_fw(2, with_argument, {blacklist, blacklist}), kUsage);
  EXPECT_EQ(restore_fw(2, with_argument, {blacklist, blacklist}), kUsage);
  EXPECT_EQ(check_fw(2, with_argument, {blacklist, blacklist}), kUsage);
}

TEST(Commands, AClosedStandardDescriptorIsPointedAtDevNull) {
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  open_standard_descriptors();
  struct stat got {}, null {};
  const bool open = fstat(0, &got) == 0;
  dup2(saved, 0);
  close(saved);
  ASSERT_TRUE(open);
  ASSERT_EQ(stat("/dev/null", &null), 0);
  EXPECT_TRUE(S_ISCHR(got.st_mode));
  EXPECT_EQ(got.st_rdev, null.st_rdev);
}

}  // namespace
}  // namespace gvk::firewall
