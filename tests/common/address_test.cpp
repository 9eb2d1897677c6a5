// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace gvk {
namespace {

// Checks the text and binary forms of IPv4 and IPv6 addresses and of the block keys built from
// them. Parsing is strict, so that a value has one accepted text: tables pair accepted forms with
// near misses, and round trips compare text and value in both directions. Fixed-size fields are
// tested for a NUL within their bounds. The key tests then cover how an address is reduced to a
// unit, and a unit to the wider network it shares with its neighbours.
TEST(FormatDottedQuad, WritesBytesInNetworkOrder) {
  struct Case { uint8_t bytes[4]; const char* want; };
  const Case cases[] = {
      {{192, 0, 2, 10}, "192.0.2.10"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},  // the longest form: 15 characters
      {{1, 20, 3, 200}, "1.20.3.200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char out[kDottedQuadSize];
    // The filler leaves no zero byte behind, so a terminator that the formatter failed to write
    // cannot go unnoticed.
    std::memset(out, '#', sizeof out);
    format_dotted_quad(out, c.bytes);
    EXPECT_STREQ(out, c.want);
    EXPECT_TRUE(is_dotted_quad(out));
  }
}

TEST(IsDottedQuad, AcceptsOnlyTheCanonicalForm) {
  struct Case { const char* text; bool want; };
  const Case cases[] = {
      {"1.2.3.4", true},          {"0.0.0.0", true},            {"255.255.255.255", true},
      {"192.0.2.10", true},       {"10.100.0.1", true},
      {"", false},                {"1.2.3", false},             {"1.2.3.4.5", false},
      {"01.2.3.4", false},        {"1.2.3.04", false},          {"1.2.3.00", false},
      {"256.1.1.1", false},       {"1.1.1.256", false},         {"1000.1.1.1", false},
      {"0255.1.1.1", false},      {"1.2.3.4 ", false},          {" 1.2.3.4", false},
      {"1.2.3.4; reboot", false}, {"-1.2.3.4", false},          {"+1.2.3.4", false},
      {"1..2.3", false},          {"1.2.3.", false},            {".1.2.3", false},
      {"1.2.3.4\n", false},       {"a.b.c.d", false},           {"1.2.3.4/24", false},
      {"../../etc", false},       {"1.2.3.4.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(is_dotted_quad(c.text), c.want);
    // The predicate and the parser must agree on each text, or a string that passed the check
    // could still yield no address.
    EXPECT_EQ(Ipv4Address::parse(c.text).has_value(), c.want);
  }
  // Null stands outside the table because the trace there builds a std::string from the text,
  // which null does not allow.
  EXPECT_FALSE(is_dotted_quad(nullptr));
}

TEST(Ipv4Address, EveryByteValueRoundTrips) {
  for (int v = 0; v < 256; ++v) {
    // The bytes differ so that swapped octets show: 7 gives 7.0.248.7. Over the loop, the first,
    // third and fourth octets each take all 256 values, with one, two and three digits.
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), 0, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v)};
    const Ipv4Address address = Ipv4Address::from_network_bytes(bytes);
    const DottedQuad text = address.text();
    SCOPED_TRACE(text.c_str());
    // An empty optional compares unequal to the address, so this assertion also guards the
    // dereference of the same parse further down.
    ASSERT_EQ(Ipv4Address::parse(text.c_str()), address);  // text -> value gives back the value
    for (int i = 0; i < 4; ++i) EXPECT_EQ(address.octet(i), bytes[i]);
    char field[kDottedQuadSize];
    std::memset(field, '#', sizeof field);
    address.format(field);
    EXPECT_EQ(Ipv4Address::from_field(field), address);
    EXPECT_EQ(std::string(Ipv4Address::parse(text.c_str())->text().c_str()), text.c_str());  // and value -> text
  }
}

TEST(Ipv4Address, ParseGivesTheValueOfEachComponentInOrder) {
  const auto address = Ipv4Address::parse("192.0.2.10");
  ASSERT_TRUE(address.has_value());
  // 192, 0, 2 and 10 are C0, 00, 02 and 0A, first component highest; the /24 below is the same
  // number without its last byte.
  EXPECT_EQ(address->host_order(), 0xC000020Au);
  EXPECT_EQ(address->network24(), 0xC00002u);
  EXPECT_LT(*Ipv4Address::parse("9.255.255.255"), *Ipv4Address::parse("10.0.0.0"));
}

// The network of a key is what waiting blocks take turns by: two keys share
// it exactly when their addresses share a /24.
TEST(BlockKey, AnIpv4KeyIsItsAddressAndItsNetworkIsItsSlash24) {
  struct Case { const char* a; const char* b; bool same_network; };
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.200", true},
      {"192.0.2.10", "192.0.3.10", false},
      {"10.0.0.1", "11.0.0.1", false},
      {"0.0.0.0", "0.0.0.255", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const BlockKey a(*Ipv4Address::parse(c.a)), b(*Ipv4Address::parse(c.b));
    EXPECT_EQ(a.network() == b.network(), c.same_network);
    if (c.same_network) {
      // Equal networks must hash alike, or an unordered container would file them as different
      // keys.
      EXPECT_EQ(std::hash<BlockKey>{}(a.network()), std::hash<BlockKey>{}(b.network()));
    }
    EXPECT_NE(a, a.network()) << "a network is not an address";
    EXPECT_EQ(a.ipv4(), Ipv4Address::parse(c.a));
    EXPECT_EQ(a.network().ipv4(), std::nullopt);
    EXPECT_STREQ(a.text().c_str(), c.a);
    EXPECT_EQ(a.family(), BlockKey::Family::ipv4);
    EXPECT_EQ(a.prefix_length(), 32);
  }
}

TEST(Ipv4Address, FieldFromDiskCountsOnlyWithItsNulInside) {
  struct Case { const char* what; std::string bytes; bool holds; };
  // Each row is exactly 16 bytes. Bytes after the first NUL do not count, but a field without any
  // NUL is refused even where its start reads as an address.
  const Case cases[] = {
      {"terminated, zero-filled", std::string("10.1.2.3") + std::string(8, '\0'), true},
      {"terminated, garbage after the NUL", std::string("10.1.2.3") + '\0' + "7777777", true},
      {"no NUL inside the field", "10.1.2.377777777", false},
      {"longest text, NUL last", std::string("255.255.255.255") + '\0', true},
      {"empty", std::string(16, '\0'), false},
      {"leading zero", std::string("10.1.2.03") + std::string(7, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char field[kDottedQuadSize];
    // The copy below takes 16 bytes whatever the row holds, so a shorter row must stop the test
    // here.
    ASSERT_EQ(c.bytes.size(), sizeof field);
    std::memcpy(field, c.bytes.data(), sizeof field);
    EXPECT_EQ(Ipv4Address::from_field(field).has_value(), c.holds);
    EXPECT_EQ(field_holds_dotted_quad(field), c.holds);
  }
}

TEST(BlockKey, AnIpv6KeyTakesOnlyTheCanonicalRecordText) {
  const struct {
    const char* text;
    bool key;
  } cases[] = {
      {"2001:db8:1:2::/64", true},
      {"2001:db8::7/128", true},
      {"2001:db8::/48", true},
      {"::/48", true},
      {"fe80::1/128", true},
      {"2001:db8:0:0:0:1::/96", false},  // not the compressed form
      {"2001:db8::1:0:0/96", true},
      {"2001:db8:0:0:1::/80", true},     // of two zero runs, the longer is compressed
      {"2001:db8::1:0:0:1/128", true},  // the longest zero run is compressed, the first of two equal ones
      {"2001:db8:0:0:1::1/128", false},
      {"2001:DB8::/64", false},         // upper case
      {"2001:db8::1/64", false},        // host bits
      {"2001:db8::/064", false},        // leading zero
      {"2001:db8::/47", false},         // shorter than any unit
      {"2001:db8::/129", false},
      {"2001:db8::", false},            // no length
      {"2001:db8::/", false},
      {"2001:db8::/64 ", false},
      {" 2001:db8::/64", false},
      {"::ffff:192.0.2.1/128", false},  // an IPv4 address
      {"::ffff:c000:201/128", false},
      {"192.0.2.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::optional<BlockKey> key = BlockKey::parse_ipv6(c.text);
    EXPECT_EQ(key.has_value(), c.key) << c.text;
    if (key) {
      // An accepted text must come back unchanged, so a key written out and read again stays the
      // same key.
      EXPECT_STREQ(key->text().c_str(), c.text);
    }
  }
}

TEST(BlockKey, AnIpv6KeyIsItsNetworkAndWaitsByItsSlash48) {
  const Ipv6Address a = *Ipv6Address::parse("2001:db8:aa:bb:cc::1");
  // A length of 64 keeps the first four groups and clears the rest, so cc::1 disappears from the
  // text.
  const BlockKey unit = BlockKey::ipv6(a, 64);
  EXPECT_STREQ(unit.text().c_str(), "2001:db8:aa:bb::/64");
  EXPECT_TRUE(unit.is_ipv6());
  EXPECT_EQ(unit.ipv4(), std::nullopt);
  EXPECT_TRUE(unit.holds(a));
  // bc differs from bb in the fourth group, which lies inside the 64 bits compared.
  EXPECT_FALSE(unit.holds(*Ipv6Address::parse("2001:db8:aa:bc::1")));
  EXPECT_STREQ(unit.network().text().c_str(), "2001:db8:aa::/48");
  // Units of different lengths and different subnets meet in one network, because only the first
  // 48 bits count.
  EXPECT_EQ(unit.network(), BlockKey::ipv6(*Ipv6Address::parse("2001:db8:aa:ff::"), 128).network());
  EXPECT_NE(unit, BlockKey::ipv6(a, 128));
  EXPECT_STREQ(BlockKey::ipv6(a, 128).text().c_str(), "2001:db8:aa:bb:cc::1/128");
  // Out of the unit range, the length is clamped.
  EXPECT_EQ(BlockKey::ipv6(a, 8).prefix_length(), 48);
  // An IPv4 key keeps its text and its /24.
  EXPECT_STREQ(BlockKey(*Ipv4Address::parse("192.0.2.7")).text().c_str(), "192.0.2.7");
  // The longest text fits its field with the NUL.
  EXPECT_STREQ(BlockKey::ipv6(*Ipv6Address::parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 128).text().c_str(),
               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");
}

TEST(Ipv6Address, KnowsItsKindsAndTheMappedForm) {
  EXPECT_TRUE(Ipv6Address::parse("::")->is_unspecified());
  EXPECT_TRUE(Ipv6Address::parse("::1")->is_loopback());
  EXPECT_TRUE(Ipv6Address::parse("ff02::1")->is_multicast());
  EXPECT_TRUE(Ipv6Address::parse("fe80::1")->is_link_local());
  // Link-local is fe80::/10, so febf is the last first group inside it and fec0 the first beyond.
  EXPECT_TRUE(Ipv6Address::parse("febf::1")->is_link_local());
  EXPECT_FALSE(Ipv6Address::parse("fec0::1")->is_link_local());
  EXPECT_EQ(Ipv6Address::parse("::ffff:192.0.2.1")->ipv4_mapped(), Ipv4Address::parse("192.0.2.1"));
  // Without the ffff group before the last 32 bits, the address is not a mapped one, even when
  // written with a dotted quad.
  EXPECT_EQ(Ipv6Address::parse("::192.0.2.1")->ipv4_mapped(), std::nullopt);
  EXPECT_EQ(Ipv6Address::parse("2001:db8::1/64"), std::nullopt);
  // Overlong input is refused, not cut down to something that might parse.
  EXPECT_EQ(Ipv6Address::parse(std::string(100, '1')), std::nullopt);
  // Bits 48 to 51 are the top digit of the fourth group. In 0002 that digit is 0, so the whole
  // group is cleared.
  EXPECT_STREQ(Ipv6Address::parse("2001:db8:1:2:3:4:5:6")->masked(52).text().c_str(), "2001:db8:1::");
}

}  // namespace
}  // namespace gvk
