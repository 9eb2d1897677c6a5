// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/fleet_keys.h"

#include <gtest/gtest.h>

namespace gvk::fleet {
namespace {

// A valid text must also come back unchanged from text(), so a case marked true claims two things:
// it parses, and it is the one spelling of its key.
struct KeyCase {
  const char* text;
  bool valid;
};
constexpr KeyCase kKeyCases[] = {
    {"198.51.100.7", true},     {"198.51.100.0/24", true},  {"0.0.0.0/0", true},
    {"2001:db8::1", true},      {"2001:db8::/48", true},    {"::", true},
    {"198.51.100.7/32", false},  // the address has one text
    {"198.51.100.1/24", false},  // host bits set
    {"010.0.0.1", false},       {"1.2.3", false},           {"1.2.3.4/33", false},
    {"1.2.3.4/", false},        {"1.2.3.4/024", false},     {"2001:DB8::1", false},
    {"2001:db8:0::1", false},   {"2001:db8::1/129", false}, {"2001:db8::1/48", false},
    {"", false},                {" 1.2.3.4", false},        {"1.2.3.4 ", false},
    {"gvk:r:x", false},
};

TEST(FleetKey, OnlyCanonicalTextsOfEitherFamilyParse) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.text);
    const auto key = Key::parse(c.text);
    EXPECT_EQ(key.has_value(), c.valid);
    if (key) {
      EXPECT_EQ(key->text(), c.text);
    }
  }
}

TEST(FleetKey, ContainmentKeepsFamiliesApart) {
  const Key net = *Key::parse("198.51.100.0/24");
  EXPECT_TRUE(net.contains(*Key::parse("198.51.100.7")));
  EXPECT_FALSE(net.contains(*Key::parse("198.51.101.7")));
  EXPECT_TRUE(Key::parse("198.51.100.7")->overlaps(net));
  EXPECT_FALSE(Key::parse("::/0")->overlaps(*Key::parse("198.51.100.7")));
  EXPECT_TRUE(Key::parse("2001:db8::/32")->contains(*Key::parse("2001:db8:1::/48")));
}

// The name is set between colons inside the key, so a colon would shift the fields, and a glob
// character would let a pattern built from the name match other hosts' keys.
TEST(FleetKeys, HostNamesCannotWidenOrCrossAPattern) {
  for (const char* good : {"web1", "db-2.example", "a_b"}) EXPECT_TRUE(is_host_name(good)) << good;
  for (const char* bad : {"", "a:b", "a*", "h?", "[h]", "a b", "a\\b", "h{1}"}) EXPECT_FALSE(is_host_name(bad)) << bad;
  EXPECT_EQ(blocks_key("web1"), "gvk:r:web1:blocks");
  EXPECT_EQ(feed_key("web1"), "gvk:r:web1:feed");
}

TEST(FleetKeys, ReportValuesAndFeedEntriesRoundTrip) {
  const Report r{*Key::parse("2001:db8::7"), 1700000000, "BP"};
  // The value holds only the end and the class, as in "1700000000 BP"; the address travels apart
  // from it and is given to the parser again.
  EXPECT_EQ(parse_report("2001:db8::7", format_report_value(r.end, r.rule_class)), r);
  for (const char* bad : {"", "1700000000", "1700000000 ", "-5 BP", "01 BP", "17x BP", "1 B P", "1 BP\n"})
    EXPECT_FALSE(parse_report("1.2.3.4", bad)) << bad;

  // An unblock carries a key without end or class, and a resync carries nothing, so the absent
  // fields must come back as 0 and empty.
  for (const FeedEntry& e : {FeedEntry{FeedEntry::Op::block, r}, FeedEntry{FeedEntry::Op::unblock, {r.key, 0, {}}},
                             FeedEntry{FeedEntry::Op::resync, {}}}) {
    const auto back = parse_feed_entry(feed_fields(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->op, e.op);
    EXPECT_EQ(back->report, e.report);
  }
  // A block needs its end and class as well; an unknown op is refused even with a valid key.
  EXPECT_FALSE(parse_feed_entry({{"op", "block"}, {"key", "1.2.3.4"}}));
  EXPECT_FALSE(parse_feed_entry({{"op", "drop"}, {"key", "1.2.3.4"}}));

  const AdminEntry pardon{AdminEntry::Op::pardon, r.key, 1700000100, {}};
  const auto p = parse_admin_entry(admin_fields(pardon));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, r.key);
  EXPECT_EQ(p->end, 1700000100);
  // The host name rule holds for administrator entries too.
  EXPECT_FALSE(parse_admin_entry({{"op", "distrust"}, {"host", "a*"}}));
}

// Compared as text, "10-0" would sort before "9-5" and "9-10" before "9-9". The comparison is
// strict: an id is not after itself.
TEST(FleetKeys, StreamIdsCompareAsNumbers) {
  EXPECT_TRUE(stream_id_after("10-0", "9-5"));
  EXPECT_TRUE(stream_id_after("9-10", "9-9"));
  EXPECT_FALSE(stream_id_after("9-9", "9-9"));
  EXPECT_FALSE(stream_id_after("0-0", "1-0"));
}

}  // namespace
}  // namespace gvk::fleet
