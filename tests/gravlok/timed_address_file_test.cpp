// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/timed_address_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/addresses.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::Entries;
using test::decode;
using test::encode;
using test::ip;
using test::operator""_ip;

Entries entries_of(const std::vector<TimedAddress>& records) {
  Entries entries;
  for (const auto& r : records) entries.emplace_back(r.address, r.seconds_left);
  return entries;
}

constexpr const char* P = "198.51.100.7";
constexpr const char* Q = "203.0.113.9";
constexpr const char* R = "192.0.2.44";

class TimedAddressFileTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string path = dir / "records";
};

struct AgeCase {
  const char* name;
  Entries before;
  Entries after;
  std::vector<std::string> expired;  // in the order the pass meets them
};

const AgeCase kAgeCases[] = {
    {"expired first record takes the last, which is not counted down",
     {{P, 0}, {Q, 5}, {R, 3}}, {{R, 3}, {Q, 4}}, {P}},
    {"expired last record cuts the file", {{P, 5}, {Q, 0}}, {{P, 4}}, {Q}},
    {"records moved into freed slots are not examined", {{P, 0}, {Q, 0}, {R, 0}}, {{R, 0}}, {P, Q}},
    {"negative time expires", {{Q, 2}, {P, -3}}, {{Q, 1}}, {P}},
    {"later record counted down", {{Q, 7}, {P, 0}}, {{Q, 6}}, {P}},
    {"record moved from the end keeps its time", {{P, 0}, {Q, 7}}, {{Q, 7}}, {P}},
    {"one record at 1 goes to 0", {{P, 1}}, {{P, 0}}, {}},
    {"one record at 0 empties the file", {{P, 0}}, {}, {P}},
    {"empty file stays empty", {}, {}, {}},
};

TEST_F(TimedAddressFileTest, AgeingPassMatchesTheFileDiscipline) {
  for (const auto& c : kAgeCases) {
    SCOPED_TRACE(c.name);
    test::write_file(path, encode(c.before));
    TimedAddressFile file(path);
    std::vector<std::string> expired;
    file.age([&](TimedAddressFile::RecordAddress address) {
      // The file already holds the outcome of the pass when a removal is reported.
      EXPECT_EQ(decode(test::read_file(path)), c.after);
      ASSERT_TRUE(address.has_value());
      expired.emplace_back(address->text().c_str());
    });
    EXPECT_EQ(expired, c.expired);
    const std::string bytes = test::read_file(path);
    EXPECT_EQ(bytes.size(), c.after.size() * sizeof(TimedAddress));
    EXPECT_EQ(decode(bytes), c.after);
    EXPECT_EQ(entries_of(file.records()), c.after);
    for (const auto& address : c.expired) {
      bool still_there = false;
      for (const auto& e : c.after) still_there |= e.first == address;
      EXPECT_EQ(file.contains(ip(address)), still_there ? 1 : 0) << address;
    }
  }
}

TEST_F(TimedAddressFileTest, RecordIsRemovedOnThePassAfterItReachesZero) {
  TimedAddressFile file(path);
  file.append(ip(P), std::chrono::seconds(2));
  int passes = 0;
  bool expired = false;
  while (!expired && passes < 10) {
    file.age([&](TimedAddressFile::RecordAddress) { expired = true; });
    ++passes;
  }
  EXPECT_EQ(passes, 3);  // 2 -> 1 -> 0 -> removed
  EXPECT_EQ(file.contains(ip(P)), 0);
  EXPECT_EQ(test::read_file(path), "");
}

TEST_F(TimedAddressFileTest, ContainsComparesWholeAddresses) {
  TimedAddressFile file(path);
  file.append("10.0.0.10"_ip, std::chrono::seconds(5));
  EXPECT_EQ(file.contains("10.0.0.10"_ip), 1);
  EXPECT_EQ(file.contains("10.0.0.1"_ip), 0);
  EXPECT_EQ(file.contains("10.0.0.100"_ip), 0);
}

// Damaged fields stay in the file as they are, but hold no address: not even
// the one their text might be read as.
TEST_F(TimedAddressFileTest, DamagedRecordsHoldNoAddress) {
  std::string torn = encode({{"10.0.0.2", 5}});
  torn[8] = '9';  // the NUL overwritten: "10.0.0.29" and the zero fill, no NUL inside the field
  std::memset(torn.data() + 9, '7', 7);
  test::write_file(path, encode({{"", 5}, {"host-Name", 5}, {"10.0.0.010", 5}, {"0.0.0.0 ", 5}}) + torn);
  TimedAddressFile file(path);
  for (const char* address : {"0.0.0.0", "10.0.0.10", "10.0.0.2", "10.0.0.29"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(file.contains(ip(address)), 0);
  }
  EXPECT_EQ(file.records().size(), 5u);
  EXPECT_EQ(file.addresses(), std::vector<TimedAddressFile::RecordAddress>(5));
}

TEST_F(TimedAddressFileTest, AppendWritesThroughAndCutsAPartialTail) {
  test::write_file(path, encode({{P, 9}}) + "torn!!!");
  TimedAddressFile file(path);
  EXPECT_EQ(file.records().size(), 1u);  // the partial piece is no record
  file.append(ip(Q), std::chrono::seconds(120));
  EXPECT_EQ(decode(test::read_file(path)), (Entries{{P, 9}, {Q, 120}}));
  EXPECT_EQ(test::read_file(path).size(), 40u);
  EXPECT_EQ(file.contains(ip(Q)), 1);
}

TEST_F(TimedAddressFileTest, MissingFileIsCreatedEmptyWithOwnerOnlyMode) {
  TimedAddressFile file(path);
  EXPECT_EQ(file.contains(ip(P)), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// A record the file cannot take is held, and aged, in memory; the first write
// that succeeds later stores it.
TEST_F(TimedAddressFileTest, FileThatCannotBeCreatedHoldsRecordsInMemoryUntilItCan) {
  const std::string missing_dir = dir / "missing-dir";
  TimedAddressFile file(missing_dir + "/records");
  EXPECT_EQ(file.append(ip(P), std::chrono::seconds(5)), TimedAddressFile::Added::held);
  EXPECT_EQ(file.append(ip(P), std::chrono::seconds(5)), TimedAddressFile::Added::stored) << "already there";
  EXPECT_EQ(file.contains(ip(P)), 1);
  EXPECT_EQ(file.access(), FileAccess::unusable);
  EXPECT_EQ(file.unstored(), 1u);
  int expired = 0;
  file.age([&](TimedAddressFile::RecordAddress) { ++expired; });
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(entries_of(file.records()), (Entries{{P, 4}}));

  std::filesystem::create_directory(missing_dir);
  EXPECT_EQ(file.append(ip(Q), std::chrono::seconds(9)), TimedAddressFile::Added::stored);
  EXPECT_EQ(decode(test::read_file(missing_dir + "/records")), (Entries{{P, 4}, {Q, 9}}));
  EXPECT_EQ(file.access(), FileAccess::read_write);
  EXPECT_EQ(file.unstored(), 0u);
}

// Whatever stands in the file's place that is not a regular file is neither
// followed, nor waited on, nor written: the memory carries the records.
TEST_F(TimedAddressFileTest, SpecialFilesInTheFilesPlaceAreNeverUsed) {
  const std::string target = dir / "target";
  const std::string target_bytes = encode({{R, 50}});
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* problem;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [&] { ASSERT_TRUE(std::filesystem::create_directory(path)); }, nullptr},
      {"link to a file", [&] { std::filesystem::create_symlink(target, path); }, "a symbolic link"},
      {"dangling link", [&] { std::filesystem::create_symlink(dir / "nowhere", path); }, "a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    test::write_file(target, target_bytes);
    c.make();
    TimedAddressFile file(path);
    EXPECT_EQ(file.contains(ip(R)), 0) << "a link is not followed";
    EXPECT_EQ(file.append(ip(P), std::chrono::seconds(5)), TimedAddressFile::Added::held);
    file.age([](TimedAddressFile::RecordAddress) {});
    EXPECT_EQ(file.contains(ip(P)), 1);
    EXPECT_EQ(file.access(), FileAccess::unusable);
    if (c.problem) {
      EXPECT_STREQ(file.access_problem(), c.problem);
    }
    EXPECT_EQ(test::read_file(target), target_bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  }
}

// A write that stops part-way (here at a file-size limit, as on a full disk)
// leaves whole records only, loses nothing stored, and is made good later.
TEST_F(TimedAddressFileTest, WriteStoppedPartWayLeavesWholeRecordsAndIsMadeGoodLater) {
  test::write_file(path, encode({{P, 9}, {Q, 8}}));
  TimedAddressFile file(path);
  ASSERT_EQ(file.records().size(), 2u);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  struct rlimit limit {}, was {};
  getrlimit(RLIMIT_FSIZE, &was);
  limit = was;
  limit.rlim_cur = 50;  // room for two records and half of a third
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  EXPECT_EQ(file.append(ip(R), std::chrono::seconds(7)), TimedAddressFile::Added::held);
  EXPECT_EQ(file.access(), FileAccess::read_only);
  EXPECT_STREQ(file.access_problem(), std::strerror(EFBIG));
  const std::string bytes = test::read_file(path);
  EXPECT_EQ(bytes.size(), 40u);
  EXPECT_EQ(decode(bytes), (Entries{{P, 9}, {Q, 8}}));
  file.age([](TimedAddressFile::RecordAddress) {});
  EXPECT_EQ(decode(test::read_file(path)), (Entries{{P, 8}, {Q, 7}})) << "what fits is still aged";
  EXPECT_EQ(file.contains(ip(R)), 1);

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
  sigaction(SIGXFSZ, &saved, nullptr);
  file.age([](TimedAddressFile::RecordAddress) {});
  EXPECT_EQ(decode(test::read_file(path)), (Entries{{P, 7}, {Q, 6}, {R, 5}}));
  EXPECT_EQ(file.unstored(), 0u);
  EXPECT_EQ(file.access(), FileAccess::read_write);
}

// A record file longer than the limit is read that far (never whole), the
// rest is cut by the first write, and at the limit a new record takes the
// slot of a damaged one first, then of the one with the least time left.
TEST_F(TimedAddressFileTest, LimitBoundsTheReadAndReplacesTheLeastTimeLeft) {
  Entries stored;
  for (int i = 0; i < 6; ++i) stored.emplace_back("10.0.0." + std::to_string(i), 100 - i);
  stored[2] = {"not an address", 500};
  stored[4].second = 3;  // 10.0.0.4
  stored.emplace_back("10.0.9.9", 1);  // past the limit: never read
  test::write_file(path, encode(stored) + "torn");
  TimedAddressFile file(path, 6);
  EXPECT_EQ(file.contains(ip("10.0.9.9")), 0);
  EXPECT_EQ(file.records().size(), 6u);
  const TimedAddressFile::ReadNotes notes = file.take_read_notes();
  EXPECT_TRUE(notes.over_limit);
  EXPECT_EQ(notes.damaged, 1u);

  EXPECT_EQ(file.append(ip(P), std::chrono::seconds(7200)), TimedAddressFile::Added::full);
  const auto first = file.replace_least_time_left(ip(P), std::chrono::seconds(7200));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::nullopt) << "the damaged record goes first";
  const auto second = file.replace_least_time_left(ip(Q), std::chrono::seconds(7200));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, ip("10.0.0.4"));
  EXPECT_EQ(file.contains(ip("10.0.0.4")), 0);
  EXPECT_EQ(file.contains(ip(Q)), 1);
  const std::string bytes = test::read_file(path);
  EXPECT_EQ(bytes.size(), 6 * sizeof(TimedAddress)) << "cut to the limit, whole records";
  EXPECT_EQ(decode(bytes), (Entries{{"10.0.0.0", 100}, {"10.0.0.1", 99}, {P, 7200}, {"10.0.0.3", 97},
                                    {Q, 7200}, {"10.0.0.5", 95}}));
}

// Two daemons one after the other (or a tool beside the daemon): an append
// looks at the file again under its write, so a view that is behind never
// stores an address twice.
TEST_F(TimedAddressFileTest, AppendNeverDoublesWhatAnotherWriterStored) {
  TimedAddressFile first(path), second(path);
  second.set_recheck_interval(std::chrono::hours(1));
  EXPECT_EQ(second.contains(ip(P)), 0);
  first.append(ip(P), std::chrono::seconds(7200));
  EXPECT_EQ(second.append(ip(P), std::chrono::seconds(7200)), TimedAddressFile::Added::stored);
  EXPECT_EQ(decode(test::read_file(path)), (Entries{{P, 7200}}));
}

// Another writer changes the file in every way that matters; the next call of
// the object must see what the file holds, not what it remembers.
TEST_F(TimedAddressFileTest, ChangesBehindTheObjectsBackAreSeen) {
  TimedAddressFile file(path);
  file.append(ip(P), std::chrono::seconds(5));
  ASSERT_EQ(file.contains(ip(P)), 1);

  SCOPED_TRACE("same size rewritten in place");
  test::write_file(path, encode({{Q, 5}}));
  EXPECT_EQ(file.contains(ip(P)), 0);
  EXPECT_EQ(file.contains(ip(Q)), 1);

  SCOPED_TRACE("record appended by someone else");
  test::write_file(path, encode({{Q, 5}, {R, 1}}));
  EXPECT_EQ(file.contains(ip(R)), 1);

  SCOPED_TRACE("file replaced by a new one");
  const std::string other = dir / "other";
  test::write_file(other, encode({{P, 3}}));
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(file.contains(ip(P)), 1);
  EXPECT_EQ(file.contains(ip(Q)), 0);

  SCOPED_TRACE("file removed");
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(file.contains(ip(P)), 0);

  SCOPED_TRACE("ageing works on the current content");
  test::write_file(path, encode({{R, 0}, {Q, 4}}));
  std::vector<std::string> expired;
  file.age([&](TimedAddressFile::RecordAddress address) { expired.emplace_back(address->text().c_str()); });
  EXPECT_EQ(expired, std::vector<std::string>{R});
  EXPECT_EQ(decode(test::read_file(path)), (Entries{{Q, 4}}));  // Q moved into R's slot

  SCOPED_TRACE("append goes after what another writer left");
  test::write_file(path, encode({{R, 8}}));
  file.append(ip(P), std::chrono::seconds(120));
  EXPECT_EQ(decode(test::read_file(path)), (Entries{{R, 8}, {P, 120}}));
  EXPECT_EQ(file.contains(ip(R)), 1);
}

// A key's tag (the blacklist keeps where a block came from in it) lives as
// long as a record holds the key, also across a read of a file changed by
// another writer, and goes with the key's last record.
TEST_F(TimedAddressFileTest, TagsFollowTheirKeysRecords) {
  TimedAddressFile file(path);
  file.append(ip(P), std::chrono::seconds(5));
  file.append(ip(Q), std::chrono::seconds(5));
  file.set_tag(ip(P), 7);
  file.set_tag(ip(Q), 9);
  file.set_tag(ip(R), 3);  // no record holds it: nothing kept
  EXPECT_EQ(file.tag(ip(R)), 0u);
  test::write_file(path, encode({{Q, 5}, {R, 1}}));
  ASSERT_EQ(file.contains(ip(R)), 1);
  EXPECT_EQ(file.tag(ip(P)), 0u) << "its record went with the other writer's change";
  EXPECT_EQ(file.tag(ip(Q)), 9u);
  EXPECT_EQ(file.tag(ip(R)), 0u);
  file.remove(ip(Q));
  file.append(ip(Q), std::chrono::seconds(5));
  EXPECT_EQ(file.tag(ip(Q)), 0u) << "a new record of the key starts untagged";
}

// The kernel stamps writes from a coarse clock, so another writer's change of
// the same size in the same tick as our own write could keep the time we saw.
// Our writes carry a fine stamp; the other writer's coarse one (the start of
// the tick, here set by hand) differs from it.
TEST_F(TimedAddressFileTest, SameSizeChangeInTheTickOfOurOwnWriteIsSeen) {
  TimedAddressFile file(path);
  file.append(ip(P), std::chrono::seconds(5));
  struct stat ours {};
  ASSERT_EQ(stat(path.c_str(), &ours), 0);
  test::write_file(path, encode({{Q, 5}}));
  timespec tick_start = ours.st_mtim;
  tick_start.tv_nsec -= tick_start.tv_nsec % 4'000'000;  // a 4 ms tick
  if (tick_start.tv_nsec == ours.st_mtim.tv_nsec) tick_start.tv_nsec = (tick_start.tv_nsec + 1) % 1'000'000'000;
  const timespec stamp[2] = {tick_start, tick_start};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), stamp, 0), 0);
  EXPECT_EQ(file.contains(ip(Q)), 1);
  EXPECT_EQ(file.contains(ip(P)), 0);
}

TEST_F(TimedAddressFileTest, TwoObjectsOnOneFileSeeEachOthersWrites) {
  TimedAddressFile a(path), b(path);
  EXPECT_EQ(b.contains(ip(P)), 0);
  a.append(ip(P), std::chrono::seconds(2));
  EXPECT_EQ(b.contains(ip(P)), 1);
  b.age([](TimedAddressFile::RecordAddress) {});
  EXPECT_EQ(entries_of(a.records()), (Entries{{P, 1}}));
}

TEST_F(TimedAddressFileTest, LongestAddressFillsItsFieldWithTheNulInside) {
  TimedAddressFile file(path);
  file.append("255.255.255.255"_ip, std::chrono::seconds(5));
  const std::string bytes = test::read_file(path);
  ASSERT_EQ(bytes.size(), sizeof(TimedAddress));
  EXPECT_EQ(bytes.substr(0, 16), std::string("255.255.255.255") + '\0');
  EXPECT_EQ(file.addresses(), std::vector<TimedAddressFile::RecordAddress>{"255.255.255.255"_ip});
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

TEST(TimedAddressFileRecheck, LookUpsTrustTheIndexWithinTheIntervalButWritesAlwaysCheck) {
  test::TempDir dir;
  const std::string path = dir / "state";
  TimedAddressFile file(path);
  file.set_recheck_interval(std::chrono::hours(1));
  file.append("198.51.100.7"_ip, std::chrono::seconds(5));
  test::write_file(path, test::encode({{"198.51.100.7", 5}, {"203.0.113.9", 5}}));
  EXPECT_EQ(file.contains("203.0.113.9"_ip), 0);  // not asked again within the interval
  file.append("192.0.2.1"_ip, std::chrono::seconds(9));                 // a write reads what the other writer left
  EXPECT_EQ(test::decode(test::read_file(path)),
            (test::Entries{{"198.51.100.7", 5}, {"203.0.113.9", 5}, {"192.0.2.1", 9}}));
  EXPECT_EQ(file.contains("203.0.113.9"_ip), 1);
  file.set_recheck_interval(std::chrono::nanoseconds(0));
  test::write_file(path, test::encode({{"192.0.2.1", 9}}));
  EXPECT_EQ(file.contains("203.0.113.9"_ip), 0);
}

}  // namespace
}  // namespace gvk
