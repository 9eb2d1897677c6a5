// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/host_cache6.h"

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
}  // namespace gvk
