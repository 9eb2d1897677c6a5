// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/host_cache.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/addresses.h"
#include "common/record_file.h"
#include "common/unique_fd.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::ip;
using test::operator""_ip;

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::make_record;

std::string bytes_of(const HostRecord& r) { return {reinterpret_cast<const char*>(&r), sizeof r}; }

std::string bytes_of(const std::vector<HostRecord>& records) {
  std::string out;
  for (const auto& r : records) out += bytes_of(r);
  return out;
}

// The address fields of a file's whole records, in file order.
std::vector<std::string> addresses_in(const std::string& path) {
  const std::string content = read_file(path);
  std::vector<std::string> out;
  for (size_t at = 0; at + sizeof(HostRecord) <= content.size(); at += sizeof(HostRecord))
    out.emplace_back(content.c_str() + at);
  return out;
}

mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool tree_is_empty(const std::string& root) { return fs::is_empty(root); }

// A cache below a temporary root whose resolver answers from a table and
// counts the questions it was asked.
class HostCacheTest : public testing::Test {
 protected:
  TempDir dir;
  std::string root = dir / "dns";
  std::map<std::string, std::string> names;
  bool outage = false;  // every lookup fails, as with no name server answering
  int lookups = 0;
  std::function<void()> on_lookup;
  HostCache cache{root, [this](const char* address) {
                    ++lookups;
                    if (on_lookup) on_lookup();
                    if (outage) return ReverseAnswer::failure();
                    const auto it = names.find(address);
                    return ReverseAnswer(it == names.end() ? std::string() : it->second);
                  }};

  void SetUp() override { fs::create_directory(root); }
  std::string network_file(const std::string& a_b_c) const { return root + "/" + a_b_c; }
  void write_network(const std::string& a_b_c, const std::string& content) const {
    fs::create_directories(fs::path(network_file(a_b_c)).parent_path());
    write_file(network_file(a_b_c), content);
  }
  // Inserts each address in a process of its own. Every process stops in its
  // lookup (so past its own is-cached test) until all have arrived there, then
  // all go on at once. Returns how many processes arrived and ended well.
  int insert_together(const std::vector<std::string>& addresses) {
    int arrived[2], go[2];
    if (pipe2(arrived, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return 0;
    std::vector<pid_t> children;
    for (const auto& address : addresses) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(arrived[0]);
        close(go[1]);
        on_lookup = [&] {
          char byte = 'x';
          if (write(arrived[1], &byte, 1) != 1) _exit(2);
          while (read(go[0], &byte, 1) > 0) {
          }
        };
        cache.cache_insert(ip(address.c_str()));
        _exit(0);
      }
      if (pid > 0) children.push_back(pid);
    }
    close(arrived[1]);
    close(go[0]);
    int met = 0;
    char byte;
    while (met < static_cast<int>(children.size()) && read(arrived[0], &byte, 1) == 1) ++met;
    close(arrived[0]);
    close(go[1]);  // end of file for every waiting process at once
    int ended_well = 0;
    for (const pid_t pid : children) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ended_well;
    }
    return std::min(met, ended_well);
  }
  std::string cached_name(const char* address) const {
    char out[kHostNameSize];
    std::memset(out, '#', sizeof out);
    return cache.cache_lookup_name(out, ip(address));
  }
};

TEST_F(HostCacheTest, FilePathIsTheNetworkBelowTheRoot) {
  EXPECT_EQ(cache.cache_file_path("10.1.2.3"_ip), root + "/10/1/2");
  EXPECT_EQ(cache.cache_file_path("192.168.7.200"_ip), root + "/192/168/7");
  EXPECT_EQ(cache.cache_file_path("255.255.255.255"_ip), root + "/255/255/255");
}

TEST_F(HostCacheTest, TextThatIsNotADottedQuadNeverBecomesAPathOrRecord) {
  const char* hostile[] = {"", "10", "10.1.2", "10.1.2.3.4", "010.1.2.3", "10.1.2.256",
                           "../../../etc/x.y", "10.1.2.3/..", "1.2.3.4 ", "a.b.c.d"};
  names = {{"10.1.2.3", "host3"}};
  write_network("10/1/2", bytes_of(make_record("10.1.2", "net")));
  for (const char* text : hostile) {
    SCOPED_TRACE(std::string("'") + text + "'");
    EXPECT_EQ(Ipv4Address::parse(text), std::nullopt);  // so no look-up, path or record can take it
  }
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(read_file(network_file("10/1/2")).size(), 80u);
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(root), {}), 3);  // 10, 10/1, 10/1/2
}

TEST_F(HostCacheTest, MissingFileIsNeitherFoundNorCreated) {
  EXPECT_EQ(cache.cache_has_address("10.1.2.3"_ip), 0);
  EXPECT_EQ(cached_name("10.1.2.3"), "");
  EXPECT_TRUE(tree_is_empty(root));
}

TEST_F(HostCacheTest, InsertMakesPrivateTreeWithOneZeroFilledRecord) {
  const mode_t old_mask = umask(0);  // the modes themselves, not the mask, are checked
  names = {{"10.1.2.3", "host3.example.test"}};
  cache.cache_insert("10.1.2.3"_ip);
  umask(old_mask);

  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(permissions(root + "/10"), 0700u);
  EXPECT_EQ(permissions(root + "/10/1"), 0700u);
  EXPECT_EQ(permissions(network_file("10/1/2")), 0600u);
  // Whole bytes: both texts NUL-terminated and zero-filled to their field's end.
  EXPECT_EQ(read_file(network_file("10/1/2")), bytes_of(make_record("10.1.2.3", "host3.example.test")));
  EXPECT_EQ(cache.cache_has_address("10.1.2.3"_ip), 1);
  EXPECT_EQ(cached_name("10.1.2.3"), "host3.example.test");
}

TEST_F(HostCacheTest, SecondAddressOfTheNetworkIsAppended) {
  names = {{"10.1.2.3", "three"}, {"10.1.2.4", "four"}};
  cache.cache_insert("10.1.2.3"_ip);
  cache.cache_insert("10.1.2.4"_ip);
  EXPECT_EQ(read_file(network_file("10/1/2")),
            bytes_of({make_record("10.1.2.3", "three"), make_record("10.1.2.4", "four")}));
  EXPECT_EQ(cached_name("10.1.2.4"), "four");
}

TEST_F(HostCacheTest, CachedAddressIsNotLookedUpAgain) {
  names = {{"10.1.2.3", "three"}};
  cache.cache_insert("10.1.2.3"_ip);
  names["10.1.2.3"] = "renamed";
  cache.cache_insert("10.1.2.3"_ip);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(read_file(network_file("10/1/2")), bytes_of(make_record("10.1.2.3", "three")));
}

TEST_F(HostCacheTest, AddressWithoutNameLeavesNoTrace) {
  cache.cache_insert("10.1.2.3"_ip);
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(tree_is_empty(root));
  EXPECT_EQ(cache.cache_has_address("10.1.2.3"_ip), 0);
}

TEST_F(HostCacheTest, NameWithAControlCharacterCountsAsNoName) {
  // Names reach log lines: a newline in one could forge a line of its own.
  names["10.1.2.3"] = "evil.example\n01/01/26  1:00 AM  Unblocked 10.9.9.9";
  names["10.1.2.4"] = std::string("tab\there.example");
  names["10.1.2.5"] = "caf\xc3\xa9.example";  // bytes above 127 are not control characters
  cache.cache_insert("10.1.2.3"_ip);
  cache.cache_insert("10.1.2.4"_ip);
  cache.cache_insert("10.1.2.5"_ip);
  EXPECT_EQ(cache.cache_has_address("10.1.2.3"_ip), 0);
  EXPECT_EQ(cache.cache_has_address("10.1.2.4"_ip), 0);
  EXPECT_EQ(cached_name("10.1.2.5"), "caf\xc3\xa9.example");
}

// A name in a cache file passes the filter a resolved name passes: one with
// a control character (a newline would forge a log line) reads as no name,
// while its address stays cached.
TEST_F(HostCacheTest, NameReadFromAFileWithAControlCharacterReadsAsNoName) {
  struct Case { const char* address; std::string stored; std::string read; };
  const Case cases[] = {
      {"10.1.2.1", "good.example", "good.example"},
      {"10.1.2.2", "x\n01/01/26  1:00 AM  Unblocked 10.9.9.9 by the administrator", ""},
      {"10.1.2.3", "carriage\rreturn", ""},
      {"10.1.2.4", "\x1b[2Jescape", ""},
      {"10.1.2.5", "del\x7f", ""},
      {"10.1.2.6", "tab\there", ""},
      {"10.1.2.7", "caf\xc3\xa9.example", "caf\xc3\xa9.example"},  // bytes above 127 forge nothing
  };
  std::vector<HostRecord> records;
  for (const auto& c : cases) records.push_back(make_record(c.address, c.stored));
  write_network("10/1/2", bytes_of(records));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(cached_name(c.address), c.read);
    EXPECT_EQ(cache.cache_has_address(ip(c.address)), 1);
  }
  EXPECT_EQ(lookups, 0);
}

TEST_F(HostCacheTest, InsertWithoutCacheRootStoresNothing) {
  fs::remove(root);
  names = {{"10.1.2.3", "three"}};
  cache.cache_insert("10.1.2.3"_ip);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(HostCacheTest, LookupMatchesWholeAddressAndFirstRecordWins) {
  write_network("10/1/2", bytes_of({make_record("10.1.2.30", "thirty"), make_record("10.1.2.3", "three"),
                                    make_record("10.1.2.3", "duplicate"), make_record("10.1.2.4", "")}));
  struct Case { const char* address; int cached; const char* name; };
  const Case cases[] = {
      {"10.1.2.3", 1, "three"},  // not the prefix match 10.1.2.30, not the later duplicate
      {"10.1.2.30", 1, "thirty"},
      {"10.1.2.4", 1, ""},  // cached, but its name was emptied by a refresh
      {"10.1.2.31", 0, ""},
      {"10.1.2.0", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(cache.cache_has_address(ip(c.address)), c.cached);
    EXPECT_EQ(cached_name(c.address), c.name);
  }
}

TEST_F(HostCacheTest, TrailingPieceIsNeverReadAndIsCutBeforeAnAppend) {
  // 170 bytes: two records and 10 bytes that look like the start of a third.
  const std::string whole = bytes_of({make_record("10.1.2.1", "one"), make_record("10.1.2.2", "two")});
  write_network("10/1/2", whole + std::string("10.1.2.9\0\0", 10));
  EXPECT_EQ(cache.cache_has_address("10.1.2.9"_ip), 0);
  EXPECT_EQ(cached_name("10.1.2.2"), "two");

  names = {{"10.1.2.9", "nine"}};
  cache.cache_insert("10.1.2.9"_ip);
  EXPECT_EQ(read_file(network_file("10/1/2")), whole + bytes_of(make_record("10.1.2.9", "nine")));
}

TEST_F(HostCacheTest, DamagedRecordsAreNotReadPastTheirFields) {
  HostRecord unterminated = make_record("10.1.2.3", "x");
  std::memset(unterminated.address + 8, '7', 8);  // "10.1.2.37777777" with no NUL
  HostRecord long_name = make_record("10.1.2.4", "");
  std::memset(long_name.host_name, 'n', sizeof long_name.host_name);  // 64 characters, no NUL
  const HostRecord leading_zero = make_record("10.1.2.05", "y");
  write_network("10/1/2", bytes_of({unterminated, long_name, leading_zero}));
  EXPECT_EQ(cache.cache_has_address("10.1.2.3"_ip), 0);
  EXPECT_EQ(cache.cache_has_address("10.1.2.5"_ip), 0);
  EXPECT_EQ(cached_name("10.1.2.4"), std::string(63, 'n'));
}

TEST_F(HostCacheTest, HostNameIsStoredUpToSixtyThreeCharacters) {
  const std::string name63 = "h" + std::string(58, 'x') + ".net";
  ASSERT_EQ(name63.size(), 63u);
  struct Case { const char* address; std::string answer; std::string stored; };
  const Case cases[] = {
      {"10.1.2.1", name63, name63},
      {"10.1.2.2", name63 + "y", name63},  // longer names keep their first 63 characters
      {"10.1.2.3", std::string(300, 'z'), std::string(63, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    names[c.address] = c.answer;
    cache.cache_insert(ip(c.address));
    EXPECT_EQ(cached_name(c.address), c.stored);
  }
  const std::string content = read_file(network_file("10/1/2"));
  ASSERT_EQ(content.size(), 3 * sizeof(HostRecord));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(content[i * 80 + 79], '\0') << "record " << i;
}

TEST_F(HostCacheTest, ResolveZeroFillsTheWholeField) {
  names = {{"10.1.2.3", "three"}};
  char field[kHostNameSize];
  std::memset(field, '#', sizeof field);
  EXPECT_STREQ(cache.resolve_host_name(field, "10.1.2.3"_ip), "three");
  EXPECT_EQ(std::string(field, sizeof field), std::string("three") + std::string(59, '\0'));
  std::memset(field, '#', sizeof field);
  cache.resolve_host_name(field, "10.1.2.4"_ip);
  EXPECT_EQ(std::string(field, sizeof field), std::string(64, '\0'));
}

// An insert whose lookup failed leaves no trace, above all no empty record
// that would count as cached and stop every later try.
TEST_F(HostCacheTest, InsertWhoseLookupFailedStoresNothingAndIsTriedAgain) {
  names = {{"10.1.2.3", "three"}, {"10.1.2.4", "four"}};
  cache.cache_insert("10.1.2.4"_ip);
  const std::string before = read_file(network_file("10/1/2"));
  outage = true;
  cache.cache_insert("10.1.2.3"_ip);
  EXPECT_EQ(read_file(network_file("10/1/2")), before);
  EXPECT_EQ(cache.cache_has_address("10.1.2.3"_ip), 0);
  cache.cache_insert("10.1.7.1"_ip);
  EXPECT_FALSE(fs::exists(network_file("10/1/7")));

  outage = false;
  cache.cache_insert("10.1.2.3"_ip);
  EXPECT_EQ(cached_name("10.1.2.3"), "three");
}

TEST_F(HostCacheTest, RefreshOfANameFieldKeepsItWhenTheLookupFailed) {
  struct Case { const char* what; bool outage; const char* answer; Resolved want; std::string field_after; };
  const std::string old_field = std::string("old.example") + std::string(53, '\0');
  const Case cases[] = {
      {"new name", false, "new.example", Resolved::name, std::string("new.example") + std::string(53, '\0')},
      {"no name", false, "", Resolved::no_name, std::string(64, '\0')},
      {"control character", false, "evil\nname", Resolved::no_name, std::string(64, '\0')},
      {"failure", true, "never.example", Resolved::failed, old_field},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    outage = c.outage;
    names = {{"10.1.2.3", c.answer}};
    char field[kHostNameSize];
    std::memcpy(field, old_field.data(), sizeof field);
    EXPECT_EQ(cache.refresh_host_name(field, "10.1.2.3"_ip), c.want);
    EXPECT_EQ(std::string(field, sizeof field), c.field_after);
  }
}

void set_access_time(const std::string& path, std::time_t when, std::optional<std::time_t> modified = std::nullopt) {
  const timespec times[2] = {{when, 0}, modified ? timespec{*modified, 0} : timespec{0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// A look-up marks its file's access time so the refresh can tell names in
// use, but at most once an hour: the daemon's per-datagram path must not
// become a write per datagram. The mark changes no view.
TEST_F(HostCacheTest, LookUpMarksItsFileAtMostOnceAnHour) {
  struct Case { const char* what; std::time_t age; bool marked; };
  const Case cases[] = {
      {"marked two hours ago", 2 * 3600, true},
      {"marked thirty days ago", 30 * 86400, true},
      {"marked half an hour ago", 1800, false},
      {"marked a day ahead (a clock set back)", -86400, true},
  };
  write_network("10/1/2", bytes_of(make_record("10.1.2.3", "three")));
  const std::string file = network_file("10/1/2");
  // Read once, and not again while it is unchanged: only the marks move its
  // access time from here on (a read may move it by itself).
  set_access_time(file, std::time(nullptr), std::time(nullptr) - 40 * 86400);
  EXPECT_EQ(cache.cache_has_address("10.1.2.3"_ip), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::time_t now = std::time(nullptr);
    set_access_time(file, now - c.age);
    const struct stat before = stat_of(file);
    EXPECT_EQ(cache.cache_has_address("10.1.2.3"_ip), 1);
    const struct stat after = stat_of(file);
    if (c.marked) {
      EXPECT_GE(after.st_atim.tv_sec, now - 1);
      EXPECT_LE(after.st_atim.tv_sec, std::time(nullptr) + 1);
    } else {
      EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    }
    EXPECT_EQ(FileIdentity::of(after), FileIdentity::of(before));
  }
  EXPECT_EQ(lookups, 0);
}

TEST_F(HostCacheTest, InsertMarksItsFileAsLookedUp) {
  names = {{"10.1.2.3", "three"}, {"10.1.2.4", "four"}};
  cache.cache_insert("10.1.2.3"_ip);
  const std::string file = network_file("10/1/2");
  const std::time_t now = std::time(nullptr);
  set_access_time(file, now - 600);  // within the interval: the look-up leaves it
  cache.cache_insert("10.1.2.4"_ip);
  EXPECT_GE(stat_of(file).st_atim.tv_sec, now - 1);
}

// Only an address the name servers know to have no name is "no name".
TEST(ReverseAnswerOf, OnlyAKnownMissingNameIsNoName) {
  char official[] = "host.example";
  hostent found{};
  found.h_name = official;
  hostent nameless{};
  struct Case { const char* what; const hostent* host; int h_error; bool failed; const char* name; };
  const Case cases[] = {
      {"found", &found, 0, false, "host.example"},
      {"found without a name", &nameless, 0, false, ""},
      {"no such name", nullptr, HOST_NOT_FOUND, false, ""},
      {"no PTR record", nullptr, NO_DATA, false, ""},
      {"timeout or server failure", nullptr, TRY_AGAIN, true, ""},
      {"server refused", nullptr, NO_RECOVERY, true, ""},
      {"resolver's own error", nullptr, NETDB_INTERNAL, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReverseAnswer answer = reverse_answer_of(c.host, c.h_error);
    EXPECT_EQ(answer.failed, c.failed);
    EXPECT_EQ(answer.name, c.name);
  }
}

TEST_F(HostCacheTest, ConcurrentInsertsOfOneNetworkKeepWholeRecords) {
  constexpr int kWriters = 24;
  std::vector<std::string> want;
  for (int i = 1; i <= kWriters; ++i) {
    want.push_back("10.1.2." + std::to_string(i));
    names[want.back()] = "host" + std::to_string(i) + ".example.test";
  }
  ASSERT_EQ(insert_together(want), kWriters);

  const std::string path = network_file("10/1/2");
  ASSERT_EQ(read_file(path).size(), kWriters * sizeof(HostRecord));
  std::vector<std::string> stored = addresses_in(path);
  std::sort(stored.begin(), stored.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want);  // each exactly once
  for (const auto& address : want) EXPECT_EQ(cached_name(address.c_str()), names[address]) << address;
}

TEST_F(HostCacheTest, ConcurrentInsertsOfOneAddressStoreItOnce) {
  names = {{"10.1.2.3", "three"}};
  // All find it missing; the first to get the lock stores it, the others see it there.
  ASSERT_EQ(insert_together(std::vector<std::string>(16, "10.1.2.3")), 16);
  EXPECT_EQ(read_file(network_file("10/1/2")), bytes_of(make_record("10.1.2.3", "three")));
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

TEST(HostCacheView, SeesEveryChangeOfTheFileOnDisk) {
  test::TempDir dir;
  const std::string root = dir.path();
  std::map<std::string, std::string> names{{"10.1.2.3", "first.example"}, {"10.1.2.4", "second.example"}};
  const ReverseLookup lookup = [&](const char* address) { return names[address]; };
  HostCache reader(root, lookup), writer(root, lookup);

  EXPECT_EQ(reader.cache_has_address("10.1.2.3"_ip), 0);
  writer.cache_insert("10.1.2.3"_ip);
  EXPECT_EQ(reader.cache_has_address("10.1.2.3"_ip), 1);  // a new file
  EXPECT_EQ(reader.cache_has_address("10.1.2.4"_ip), 0);
  writer.cache_insert("10.1.2.4"_ip);
  EXPECT_EQ(reader.cache_has_address("10.1.2.4"_ip), 1);  // an append

  // Rewrites in place keep the size, and two of them in one clock tick keep
  // the modification time too: here both carry the same stamp, a tick that
  // the reader's read has not left.
  const std::string path = root + "/10/1/2";
  const timespec one_tick[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
  auto rewrite_name = [&](const char* name) {
    std::string bytes = test::read_file(path);
    bytes.replace(16, 13, name);
    test::write_file(path, bytes);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), one_tick, 0), 0);
  };
  char name[kHostNameSize];
  rewrite_name("renamed.examp");
  EXPECT_STREQ(reader.cache_lookup_name(name, "10.1.2.3"_ip), "renamed.examp");
  rewrite_name("renamed.again");
  EXPECT_STREQ(reader.cache_lookup_name(name, "10.1.2.3"_ip), "renamed.again");

  std::filesystem::remove(path);
  EXPECT_EQ(reader.cache_has_address("10.1.2.3"_ip), 0);  // removed by the refresh
  EXPECT_FALSE(std::filesystem::exists(path));         // and not made again by a reader
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

TEST(HostCacheView, TrustsItsViewWithinTheRecheckInterval) {
  test::TempDir dir;
  HostCache reader(dir.path(), [](const char*) { return std::string(); });
  reader.set_recheck_interval(std::chrono::hours(1));
  EXPECT_EQ(reader.cache_has_address("10.1.2.3"_ip), 0);
  test::cache_names(dir.path(), {{"10.1.2.3", "late.example"}});
  EXPECT_EQ(reader.cache_has_address("10.1.2.3"_ip), 0);  // the missing file is not asked for again yet
  reader.set_recheck_interval(std::chrono::nanoseconds(0));
  EXPECT_EQ(reader.cache_has_address("10.1.2.3"_ip), 1);
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

// Runs body in a child under an alarm: the exit status is body's result,
// and 255 when it hung (or died otherwise). Hangs fail the test instead of
// stopping it.
int without_hanging(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

TEST(HostCacheView, LookUpNeverWaitsForAWritersLock) {
  test::TempDir dir;
  const std::string root = dir.path();
  test::cache_names(root, {{"10.1.2.3", "three.example"}});
  test::cache_names(root, {{"10.9.9.3", "other.example"}});
  const std::string path = root + "/10/1/2";
  HostCache reader(root, [](const char*) { return std::string(); });
  ASSERT_EQ(reader.cache_has_address("10.1.2.3"_ip), 1);  // the view of 10.1.2 is read before the lock

  UniqueFd writer = open_locked_cache_file(path, O_RDWR, LOCK_EX);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(append_record(writer.get(), test::make_record("10.1.2.4", "four.example")));
  // While the writer holds its file: the view already held answers, and a
  // file without a view yet counts as not cached.
  EXPECT_EQ(without_hanging([&] {
              char name[64];
              int faults = 0;
              if (std::string(reader.cache_lookup_name(name, "10.1.2.3"_ip)) != "three.example") faults |= 1;
              if (reader.cache_has_address("10.1.2.4"_ip) != 0) faults |= 2;
              UniqueFd other = open_locked_cache_file(root + "/10/9/9", O_RDWR, LOCK_EX);
              if (!other || reader.cache_has_address("10.9.9.3"_ip) != 0) faults |= 4;
              return faults;
            }),
            0);
  writer.reset();
  // Read again once the lock is gone.
  EXPECT_EQ(reader.cache_has_address("10.1.2.4"_ip), 1);
  EXPECT_EQ(reader.cache_has_address("10.9.9.3"_ip), 1);
}

// Where a cache file or a network's directory should be, a link, a FIFO or
// another directory: readers find nothing, inserts write nothing, nothing
// hangs, and what a link leads to stays as it was.
TEST(HostCacheView, OnlyRegularFilesInsideTheTreeAreReadOrWritten) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root, const std::string& outside)> plant;
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      {"file is a link", [](const std::string& root, const std::string& outside) {
         fs::create_directories(root + "/10/1");
         fs::create_symlink(outside + "/2", root + "/10/1/2");
       }},
      {"directory is a link", [](const std::string& root, const std::string& outside) {
         fs::create_directories(root + "/10");
         fs::create_symlink(outside, root + "/10/1");
       }},
      {"file is a FIFO", [](const std::string& root, const std::string&) {
         fs::create_directories(root + "/10/1");
         ASSERT_EQ(mkfifo((root + "/10/1/2").c_str(), 0600), 0);
       }},
      {"file is a directory", [](const std::string& root, const std::string&) {
         fs::create_directories(root + "/10/1/2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string root = dir / "dns", outside = dir / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    const HostRecord foreign = test::make_record("10.1.2.7", "foreign.example");
    test::write_file(outside + "/2", std::string(reinterpret_cast<const char*>(&foreign), sizeof foreign));
    c.plant(root, outside);
    const auto planted = fs::symlink_status(root + "/10/1/2").type();
    HostCache cache(root, [](const char*) { return std::string("new.example"); });
    EXPECT_EQ(without_hanging([&] {
                int faults = 0;
                if (cache.cache_has_address("10.1.2.7"_ip) != 0) faults |= 1;
                cache.cache_insert("10.1.2.3"_ip);
                if (cache.cache_has_address("10.1.2.3"_ip) != 0) faults |= 2;
                return faults;
              }),
              0);
    EXPECT_EQ(test::read_file(outside + "/2"), std::string(reinterpret_cast<const char*>(&foreign), sizeof foreign));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1);
    EXPECT_EQ(fs::symlink_status(root + "/10/1/2").type(), planted);
  }
}

}  // namespace
}  // namespace gvk
