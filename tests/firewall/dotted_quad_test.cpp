// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/dotted_quad.h"

#include <gtest/gtest.h>

namespace gvk::firewall {
namespace {

// Checks that parsing and printing dotted quads undo each other on canonical text, and that
// parsing gives nothing for the other forms listed. The good table is a round trip, from text to
// four bytes and back to the same text, so a mistake in either direction shows; the bad table
// needs only the parse.
struct GoodCase {
  const char* text;
  Ipv4 address;
};
constexpr GoodCase kGood[] = {
    {"0.0.0.0", {0, 0, 0, 0}},           {"255.255.255.255", {255, 255, 255, 255}},
    {"192.0.2.10", {192, 0, 2, 10}},     {"10.0.0.1", {10, 0, 0, 1}},
    {"1.20.199.250", {1, 20, 199, 250}},
};

TEST(DottedQuad, CanonicalFormsGiveTheirAddressInNetworkOrder) {
  for (const auto& c : kGood) {
    SCOPED_TRACE(c.text);
    const std::optional<Ipv4> parsed = parse_dotted_quad(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.address);
    EXPECT_EQ(dotted_quad_text(*parsed), c.text);
  }
}

TEST(DottedQuad, EverythingElseIsRefused) {
  using namespace std::literals;
  const std::string_view bad[] = {
      "",           "1.2.3",     "1.2.3.4.5",  "256.0.0.1",  "1.2.3.256",    "01.2.3.4",   "1.2.3.04",
      "1.2.3.00",   "1..2.3",    ".1.2.3",     "1.2.3.4.",   " 1.2.3.4",     "1.2.3.4 ",   "+1.2.3.4",
      "-1.2.3.4",   "1.2.3.*",   "0x1.2.3.4",  "1.2.3.4/24", "1234.1.1.1",   "1.2.3.4\n",  "1,2,3,4",
      "1.2.3.4; x", "999.1.1.1", "1.2.3.4444", "a.b.c.d",    "1.2.3.4\0tail"sv, "\0"sv};
  for (const auto text : bad) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(parse_dotted_quad(text).has_value());
  }
}

}  // namespace
}  // namespace gvk::firewall
