// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/host_cache6.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"

namespace gvk {
namespace {

// Holds IPv6 text to a single spelling per address: accepted strings must print back identically,
// while other spellings, prefix lengths, zones and stray spaces are refused. The record field test
// applies the same parser's result to a fixed-size buffer.
TEST(Ipv6Text, OnlyWhatInetNtopWritesIsAnAddress) {
  for (const char* text : {"2001:db8::1", "::1", "fe80::1", "2001:db8::1:0:0:1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    SCOPED_TRACE(text);
    const auto address = parse_ipv6_text(text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(ipv6_text(*address), text);
  }
  for (const char* text : {"", "2001:DB8::1", "2001:0db8::1", "2001:db8:0:0:0:0:0:1", "2001:db8::1/64", " 2001:db8::1",
                           "2001:db8::1 ", "::ffff:192.0.2.1", "192.0.2.1", "2001:db8::1%lo", "2001:db8:::1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ipv6_text(text).has_value());
  }
}

TEST(Ipv6Text, ARecordFieldNeedsItsNul) {
  char field[kIpv6TextFieldSize];
  std::memset(field, 'a', sizeof field);
  // A field filled to its end has no terminator, so it is refused.
  EXPECT_FALSE(ipv6_of_field(field).has_value());
  std::memset(field, 0, sizeof field);
  std::strcpy(field, "2001:db8::1");
  std::memcpy(field + 20, "junk", 4);  // old bytes after the NUL
  EXPECT_EQ(ipv6_of_field(field), parse_ipv6_text("2001:db8::1"));
}

// The daemon finds a source by the last 64 bits within its network's file;
// a record of another network, written there by hand, is never its answer.
TEST(HostCache6, ARecordOfAnotherNetworkInAFileIsNeverFound) {
  test::TempDir dir;
  const std::string root = dir.path() + "/dns6";
  std::filesystem::create_directories(root);
  const auto named = [](const char* text) { return ReverseAnswer(std::string("n-") + text); };
  HostCache6 writer(root, named);
  const Ipv6Bytes here = *parse_ipv6_text("2001:db8:1::5");
  const Ipv6Bytes elsewhere = *parse_ipv6_text("2001:db8:2::5");  // the same last 64 bits
  writer.cache_insert(*parse_ipv6_text("2001:db8:1::6"));
  HostRecord6 stray{};
  std::strcpy(stray.address, "2001:db8:2::5");
  std::strcpy(stray.host_name, "stray.example");
  const int fd = ::open(writer.cache_file_path(here).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, &stray, sizeof stray), static_cast<ssize_t>(sizeof stray));
  ::close(fd);

  HostCache6 reader(root, named);
  char name[kHostNameSize];
  EXPECT_EQ(reader.cache_has_address(here), 0);
  EXPECT_STREQ(reader.cache_lookup_name(name, here), "");
  EXPECT_EQ(reader.cache_has_address(elsewhere), 0);  // its own network's file has no record
  EXPECT_STREQ(reader.cache_lookup_name(name, *parse_ipv6_text("2001:db8:1::6")), "n-2001:db8:1::6");
}

// Within the recheck interval the reader trusts its views and remembers the
// last one; looking up sources of other networks in turn, past the views it
// keeps, always answers from the source's own network.
TEST(HostCache6, LookUpsInTurnAcrossManyNetworksAnswerFromEachOwnNetwork) {
  test::TempDir dir;
  const std::string root = dir.path() + "/dns6";
  std::filesystem::create_directories(root);
  const auto named = [](const char* text) { return ReverseAnswer(std::string("n-") + text); };
  HostCache6 writer(root, named);
  constexpr int kNetworks = 200;  // past the views a reader keeps
  const auto source = [](int network) {
    return *parse_ipv6_text("2001:db8:" + std::to_string(network) + "::5");
  };
  for (int n = 1; n <= kNetworks; ++n) writer.cache_insert(source(n));
  HostCache6 reader(root, named);
  reader.set_recheck_interval(std::chrono::hours(1));
  char name[kHostNameSize];
  for (int round = 0; round < 2; ++round) {
    for (int n = 1; n <= kNetworks; ++n) {
      SCOPED_TRACE(n);
      const int other = n % kNetworks + 1;
      EXPECT_STREQ(reader.cache_lookup_name(name, source(n)), ("n-2001:db8:" + std::to_string(n) + "::5").c_str());
      EXPECT_EQ(reader.cache_has_address(*parse_ipv6_text("2001:db8:" + std::to_string(other) + "::6")), 0);
      EXPECT_EQ(reader.cache_has_address(source(n)), 1);
    }
  }
}

}  // namespace
}  // namespace gvk
