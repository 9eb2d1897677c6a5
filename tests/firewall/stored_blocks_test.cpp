// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/stored_blocks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace gvk::firewall {
namespace {

// One record: the address text (up to 16 bytes, NUL-padded), then the
// seconds little-endian.
std::string record(const std::string& address, int32_t seconds) {
  // All NULs at first, so a short address is padded by what is not overwritten. One that fills the
  // field leaves no NUL before the seconds.
  std::string bytes(kRecordSize, '\0');
  std::memcpy(bytes.data(), address.data(), std::min(address.size(), kAddressFieldSize));
  uint32_t u;
  // The bits move to an unsigned value so that negative seconds shift cleanly: -3 becomes
  // 0xfffffffd and is stored as fd ff ff ff.
  std::memcpy(&u, &seconds, sizeof u);
  for (size_t i = 0; i < 4; ++i) bytes[kAddressFieldSize + i] = static_cast<char>(u >> (8 * i) & 0xff);
  return bytes;
}

using Blocks = std::vector<std::pair<std::string, int32_t>>;

Blocks blocks_of(const StoredBlocks& stored) {
  Blocks out;
  for (const StoredBlock& b : stored.blocks) out.emplace_back(dotted_quad_text(b.address), b.seconds_left);
  return out;
}

// The span only borrows bytes, which must stay alive until the parser returns.
StoredBlocks parse(const std::string& bytes) {
  return parse_stored_blocks({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

struct ParseCase {
  const char* name;
  std::string bytes;
  Blocks want;
  // Whole records refused for their address text. Neither a piece at the end nor a repeated
  // address adds to it.
  size_t damaged;
};

TEST(StoredBlocks, OnlyWholeRecordsOfCanonicalAddressesCount) {
  std::string old_text_after_nul = record("10.0.0.1", 5);
  std::memcpy(old_text_after_nul.data() + 9, "999.9.9", 7);
  // "198.51.100.55555" is 16 characters, just enough to fill the field without a NUL, so it counts
  // as damaged. The lowest seconds value is written -2147483647 - 1 because 2147483648 does not
  // fit in an int to be negated.
  const ParseCase cases[] = {
      {"empty", "", {}, 0},
      {"in file order, any seconds",
       record("198.51.100.7", 7200) + record("10.0.0.1", -3) + record("203.0.113.9", 2147483647) +
           record("192.0.2.99", -2147483647 - 1),
       {{"198.51.100.7", 7200}, {"10.0.0.1", -3}, {"203.0.113.9", 2147483647}, {"192.0.2.99", -2147483647 - 1}},
       0},
      {"a piece of a record at the end", record("10.0.0.1", 5) + std::string("10.0.0.2\0\0", 10), {{"10.0.0.1", 5}}, 0},
      {"bytes after the NUL are ignored", old_text_after_nul, {{"10.0.0.1", 5}}, 0},
      {"damaged records are left out",
       record("01.2.3.4", 1) + record("hello", 1) + record("", 1) + record("1.2.3.4 ", 1) +
           record("255.255.255.255", 9) + record("1.2.3", 1),
       {{"255.255.255.255", 9}},
       5},
      {"no NUL in the address field", record("198.51.100.55555", 1) + record("10.0.0.3", 2), {{"10.0.0.3", 2}}, 1},
      {"an address stored twice counts once, the first time",
       record("10.0.0.1", 5) + record("10.0.0.2", 6) + record("10.0.0.1", 7),
       {{"10.0.0.1", 5}, {"10.0.0.2", 6}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredBlocks stored = parse(c.bytes);
    EXPECT_EQ(blocks_of(stored), c.want);
    EXPECT_EQ(stored.damaged, c.damaged);
    EXPECT_FALSE(stored.truncated);
  }
}

TEST(StoredBlocks, ReadsNoMoreThanTheCap) {
  std::string bytes;
  for (uint32_t i = 0; i <= kMaxStoredRecords; ++i)
    bytes += record("10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." +
                        std::to_string(i & 255),
                    60);
  const StoredBlocks stored = parse(bytes);
  ASSERT_EQ(stored.blocks.size(), kMaxStoredRecords);
  EXPECT_TRUE(stored.truncated);
  // The last block kept is the one for i = 65535, so it is the end of the file that gets cut, not
  // its start.
  EXPECT_EQ(dotted_quad_text(stored.blocks.back().address), "10.0.255.255");
}

// Each test gets a new directory, and path names a file in it that does not exist until the test
// makes it. dir must stay declared before path, whose initializer uses it.
class StoredBlocksFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string path = dir / "blacklist";
};

TEST_F(StoredBlocksFile, AMissingFileHoldsNoBlocks) {
  const ReadOutcome outcome = read_stored_blocks(path);
  EXPECT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.stored.blocks.empty());
}

TEST_F(StoredBlocksFile, ARegularFileIsReadWhole) {
  // One good record, one whole record with a bad address and a piece of three bytes: the second
  // alone counts as damaged.
  std::ofstream(path, std::ios::binary) << record("10.0.0.1", 5) << record("bad", 1) << "abc";
  const ReadOutcome outcome = read_stored_blocks(path);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(blocks_of(outcome.stored), (Blocks{{"10.0.0.1", 5}}));
  EXPECT_EQ(outcome.stored.damaged, 1u);
}

TEST_F(StoredBlocksFile, AnythingButARegularFileIsRefusedAtOnce) {
  const std::string target = dir / "target";
  std::ofstream(target, std::ios::binary) << record("10.0.0.1", 5);
  // Each case is a function, since all of them make their object at the same path and it must be
  // cleared in between.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a symbolic link to a good file", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Removes a link itself and not the target it leads to, and does nothing on the first pass,
    // when path does not exist yet.
    std::filesystem::remove_all(path);
    make();
    // For the FIFO this has to return although no writer will ever open the other end.
    const ReadOutcome outcome = read_stored_blocks(path);
    EXPECT_FALSE(outcome.ok);
    // The message must name the path, so that whoever reads it knows which file was refused.
    EXPECT_NE(outcome.error.find(path), std::string::npos) << outcome.error;
    EXPECT_TRUE(outcome.stored.blocks.empty());
  }
}

}  // namespace
}  // namespace gvk::firewall
