// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "firewall/ipv6_prefix.h"
#include "firewall/stored_blocks.h"
#include "support/temp_dir.h"

namespace gvk::firewall {
namespace {

// Checks the IPv6 keys and the records that store them: which prefix texts are accepted, where a
// prefix's interval ends, and which records come back as blocks. record6 builds the bytes of one
// record, parse6 runs the parser on bytes in memory, and blocks_of turns the outcome into text and
// seconds to compare with literals. The last test takes the same records through real files.
TEST(Ipv6Prefix, OnlyTheCanonicalTextIsAKey) {
  const char* const good[] = {
      "2001:db8::/64", "2001:db8::1/128", "2001:db8:1:2::/64", "2001:db8::/48", "fe80::/64",
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "2001:db8:0:1::/64", "::1/128", "::/64",
      "2001:db8::1:0:0:1/128",  // the first of two equal zero runs is the one compressed
  };
  for (const char* text : good) {
    SCOPED_TRACE(text);
    const auto prefix = parse_ipv6_prefix(text);
    ASSERT_TRUE(prefix.has_value());
    // Printing must give the same text back, so a key has one spelling and equal keys can be
    // compared as text.
    EXPECT_EQ(ipv6_prefix_text(*prefix), text);
  }
  const char* const bad[] = {
      "", "/64", "2001:db8::", "2001:db8::/", "2001:db8::/064", "2001:db8::/47", "2001:db8::/129",
      "2001:db8::/1000", "2001:db8::/+64", "2001:db8::/64 ", " 2001:db8::/64", "2001:db8::/6x",
      "2001:DB8::/64",                      // upper case
      "2001:0db8::/64",                     // leading zero
      "2001:db8:0:0:0:0:0:0/64",            // not compressed
      "2001:db8::0/64",                     // a single zero group compressed nowhere else
      "2001:db8:0::/64",                    // compressed only in part
      "2001:db8::1/64",                     // host bits set
      "2001:db8:0:1:8000::/64",             // the first host bit
      "::ffff:192.0.2.1/128", "::ffff:0:0/96",  // IPv4-mapped: an IPv4 source
      "192.0.2.1/32", "2001:db8::/64/64", "2001:db8::%eth0/64", "2001:db8::/64;",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ipv6_prefix(text).has_value());
  }
}

TEST(Ipv6Prefix, IntervalEndIsTheAddressPastTheLast) {
  // A prefix that reaches the last address has no end, and the empty optional is shown as "none".
  const auto text_of = [](const std::optional<Ipv6>& a) {
    return a ? ipv6_prefix_text({*a, 128}) : std::string("none");
  };
  // The end is the prefix plus one at its last bit, with carry: 2001:db8:0:ffff::/64 overflows its
  // fourth group into the third and ends at 2001:db8:1::. When all prefix bits are ones the carry
  // runs out at the top, and there is no end.
  const std::pair<const char*, const char*> cases[] = {
      {"2001:db8::/64", "2001:db8:0:1::/128"},
      {"2001:db8::/48", "2001:db8:1::/128"},
      {"2001:db8::1/128", "2001:db8::2/128"},
      {"2001:db8:0:ffff::/64", "2001:db8:1::/128"},
      {"ffff:ffff:ffff::/48", "none"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "none"},
  };
  for (const auto& [key, end] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text_of(parse_ipv6_prefix(key)->end()), end);
  }
}

// Builds one record: the text, cut to the field and padded with NULs, then the seconds in
// little-endian order. Text as long as the field or longer leaves no NUL in it.
std::string record6(const std::string& text, int32_t seconds) {
  std::string bytes(kRecord6Size, '\0');
  std::memcpy(bytes.data(), text.data(), std::min(text.size(), kIpv6FieldSize));
  uint32_t u;
  std::memcpy(&u, &seconds, sizeof u);
  // Shifting the unsigned copy gives the same bytes on any host: 7200 is 0x1c20 and is written 20
  // 1c 00 00, and -3 is written fd ff ff ff.
  for (size_t i = 0; i < 4; ++i) bytes[kIpv6FieldSize + i] = static_cast<char>(u >> (8 * i) & 0xff);
  return bytes;
}

using Blocks = std::vector<std::pair<std::string, int32_t>>;

Blocks blocks_of(const StoredBlocks6& stored) {
  Blocks out;
  for (const StoredBlock6& b : stored.blocks) out.emplace_back(ipv6_prefix_text(b.prefix), b.seconds_left);
  return out;
}

StoredBlocks6 parse6(const std::string& bytes) {
  return parse_stored_blocks6({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(StoredBlocks6, OnlyWholeRecordsOfCanonicalKeysCountAndNoneOverlap) {
  std::string text_after_nul = record6("2001:db8::/64", 5);
  // "2001:db8::/64" takes bytes 0 to 12 and its NUL is byte 13, so the junk starts right after the
  // NUL.
  std::memcpy(text_after_nul.data() + 14, "zz::1/9", 7);
  struct Case {
    const char* name;
    std::string bytes;
    Blocks want;
    // Counts whole records whose text is not a canonical key. A piece at the end, a repeated key
    // and an overlapping one are left out of the blocks without being counted here.
    size_t damaged;
  };
  // On overlap the record read first wins, whichever is wider: 2001:db8:0:7::9/128 keeps out the
  // later 2001:db8::/48 around it, while 2001:db8:1::/48 lies beside both and stays. Touching is
  // allowed: 2001:db7:ffff:ffff::/64 ends exactly where 2001:db8::/64 starts.
  const Case cases[] = {
      {"empty", "", {}, 0},
      {"in file order, any seconds",
       record6("2001:db8::/64", 7200) + record6("2001:db8:1::1/128", -3) +
           record6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", 2147483647),
       {{"2001:db8::/64", 7200}, {"2001:db8:1::1/128", -3}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", 2147483647}},
       0},
      {"a piece of a record at the end", record6("2001:db8::/64", 5) + std::string("2001:db8:1::/64\0", 16),
       {{"2001:db8::/64", 5}}, 0},
      {"bytes after the NUL are ignored", text_after_nul, {{"2001:db8::/64", 5}}, 0},
      {"damaged records are left out",
       record6("2001:DB8::/64", 1) + record6("2001:db8::1/64", 1) + record6("::ffff:192.0.2.1/128", 1) +
           record6("192.0.2.1", 1) + record6("", 1) + record6("2001:db8::/47", 1) + record6("2001:db8::", 1) +
           record6("2001:db8:2::/64", 9),
       {{"2001:db8:2::/64", 9}}, 7},
      {"no NUL in the field", std::string(kIpv6FieldSize, 'a') + std::string("\1\0\0\0", 4) + record6("2001:db8::/64", 2),
       {{"2001:db8::/64", 2}}, 1},
      {"a key stored twice counts once, the first time",
       record6("2001:db8::/64", 5) + record6("2001:db8:1::/64", 6) + record6("2001:db8::/64", 7),
       {{"2001:db8::/64", 5}, {"2001:db8:1::/64", 6}}, 0},
      {"an address inside a prefix read before it is left out",
       record6("2001:db8::/64", 5) + record6("2001:db8::5/128", 6), {{"2001:db8::/64", 5}}, 0},
      {"a prefix around one read before it is left out",
       record6("2001:db8:0:7::9/128", 5) + record6("2001:db8::/48", 6) + record6("2001:db8:1::/48", 7),
       {{"2001:db8:0:7::9/128", 5}, {"2001:db8:1::/48", 7}}, 0},
      {"neighbours that touch do not overlap",
       record6("2001:db8::/64", 1) + record6("2001:db8:0:1::/64", 2) + record6("2001:db7:ffff:ffff::/64", 3),
       {{"2001:db8::/64", 1}, {"2001:db8:0:1::/64", 2}, {"2001:db7:ffff:ffff::/64", 3}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredBlocks6 stored = parse6(c.bytes);
    EXPECT_EQ(blocks_of(stored), c.want);
    EXPECT_EQ(stored.damaged, c.damaged);
    EXPECT_FALSE(stored.truncated);
  }
}

TEST(StoredBlocks6, ReadsNoMoreThanTheCap) {
  std::string bytes;
  char text[64];
  char canonical[INET6_ADDRSTRLEN];
  // The <= writes one record more than the cap. All are distinct, valid /64 keys, so the cap alone
  // can be the reason that one is left out.
  for (uint32_t i = 0; i <= kMaxStoredRecords; ++i) {
    // Written as inet_ntop writes it: "2001:db8:0:0::" is not the canonical
    // text of the first one, and the reader takes only the canonical one.
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::", i >> 16, i & 0xffff);
    in6_addr address{};
    ASSERT_EQ(inet_pton(AF_INET6, text, &address), 1) << text;
    ASSERT_NE(inet_ntop(AF_INET6, &address, canonical, sizeof canonical), nullptr);
    bytes += record6(std::string(canonical) + "/64", 60);
  }
  const StoredBlocks6 stored = parse6(bytes);
  EXPECT_EQ(stored.damaged, 0u);
  ASSERT_EQ(stored.blocks.size(), kMaxStoredRecords);
  EXPECT_TRUE(stored.truncated);
}

TEST(StoredBlocks6, FileReadWithTheCareOfTheIpv4One) {
  test::TempDir dir;
  const std::string path = dir / "blacklist6";
  EXPECT_TRUE(read_stored_blocks6(path).ok);  // missing: nothing stored
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is read. The second record repeats the key, and the 60 seconds of the first must stand.
  std::ofstream(path, std::ios::binary) << record6("2001:db8::/64", 60) << record6("2001:db8::/64", 61);
  const ReadOutcome6 read = read_stored_blocks6(path);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(blocks_of(read.stored), (Blocks{{"2001:db8::/64", 60}}));
  const std::string link = dir / "link";
  // The link leads to the file just read with success, so it is refused for being a link and not
  // for its content.
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(read_stored_blocks6(link).ok);
  const std::string fifo = dir / "fifo";
  // Nothing ever writes to this FIFO: a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_stored_blocks6(fifo).ok);
}

}  // namespace
}  // namespace gvk::firewall
