#include "gravlok/timed_address_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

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

TEST_F(TimedAddressFileTest, FileThatCannotBeCreatedActsEmpty) {
  TimedAddressFile file(dir / "missing-dir/records");
  file.append(ip(P), std::chrono::seconds(5));
  EXPECT_EQ(file.contains(ip(P)), 0);
  EXPECT_TRUE(file.records().empty());
  int expired = 0;
  file.age([&](TimedAddressFile::RecordAddress) { ++expired; });
  EXPECT_EQ(expired, 0);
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
