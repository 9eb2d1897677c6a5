// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "dns-skelk/resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/addresses.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::ip;
using test::operator""_ip;

namespace fs = std::filesystem;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::make_layout;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::make_record;

std::string bytes_of(const std::vector<HostRecord>& records) {
  std::string out;
  for (const auto& r : records) out.append(reinterpret_cast<const char*>(&r), sizeof r);
  return out;
}

int count_lines(const std::string& text, const std::string& ending) {
  int n = 0;
  for (size_t at = text.find(ending + "\n"); at != std::string::npos; at = text.find(ending + "\n", at + 1)) ++n;
  return n;
}

const std::string kOldName = "a-stale-and-rather-longer-name.example.test";

// A resolver over a temporary cache tree: lookups answer from a table (and
// may run a hook once, to act between a record's read and its write), pauses
// are recorded.
class ResolverTest : public testing::Test {
 protected:
  TempDir dir;
  Layout layout = make_layout(dir);
  std::map<std::string, std::string> names;
  std::set<std::string> unanswered;  // lookups that fail, as during a name-server outage
  std::vector<std::string> asked;
  std::function<void()> during_next_lookup;
  std::vector<microseconds> pauses;
  Resolver resolver{layout, [this](const char* a) { return answer(a); },
                    [this](microseconds pause) { pauses.push_back(pause); }};

  void SetUp() override { resolver.log.set_path(layout.activity_log.c_str()); }

  ReverseAnswer answer(const char* address) {
    asked.emplace_back(address);
    if (during_next_lookup) std::exchange(during_next_lookup, nullptr)();
    if (unanswered.count(address) != 0) return ReverseAnswer::failure();
    const auto it = names.find(address);
    return it == names.end() ? std::string() : it->second;
  }
  std::string path(const std::string& relative) const { return layout.cache_root + "/" + relative; }
  void put(const std::string& relative, const std::string& content) const {
    fs::create_directories(fs::path(path(relative)).parent_path());
    write_file(path(relative), content);
  }
  void set_statistics(const char* line) const {
    if (line == nullptr)
      fs::remove(layout.statistics);
    else
      write_file(layout.statistics, line);
  }
  std::string activity() const { return read_file(layout.activity_log); }
};

TEST_F(ResolverTest, PassRefreshesEveryRecordInPlaceAndCountsThem) {
  put("10/1/2", bytes_of({make_record("10.1.2.3", kOldName), make_record("10.1.2.4", kOldName)}));
  put("192/0/2", bytes_of({make_record("192.0.2.7", kOldName)}));
  names = {{"10.1.2.3", "three.example.test"}, {"192.0.2.7", "seven.example.test"}};  // 10.1.2.4 no longer resolves

  resolver.refresh_pass();

  EXPECT_EQ(resolver.entry_count, 3);
  EXPECT_EQ(count_lines(activity(), "  DNS entries: 3"), 1);
  // New names zero-filled over the longer old ones; an address without a name
  // keeps its record, with empty text.
  EXPECT_EQ(read_file(path("10/1/2")),
            bytes_of({make_record("10.1.2.3", "three.example.test"), make_record("10.1.2.4", "")}));
  EXPECT_EQ(read_file(path("192/0/2")), bytes_of({make_record("192.0.2.7", "seven.example.test")}));
  EXPECT_EQ(resolver.cache.cache_has_address("10.1.2.4"_ip), 1);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(pauses, std::vector<microseconds>(3, microseconds(1000)));  // after each record, at the initial delay

  resolver.refresh_pass();  // the count starts again at every pass
  EXPECT_EQ(count_lines(activity(), "  DNS entries: 3"), 2);
}

// A name server that does not answer says nothing about the names it gave:
// a failed lookup keeps the stored name and leaves its file untouched, while
// a name the servers withdrew is emptied as before.
TEST_F(ResolverTest, FailedLookupKeepsTheCachedNameAndIsCounted) {
  const std::vector<HostRecord> stored = {make_record("10.1.2.3", kOldName), make_record("10.1.2.4", "four.example"),
                                          make_record("10.1.2.5", "five.example")};
  put("10/1/2", bytes_of(stored));
  put("192/0/2", bytes_of({make_record("192.0.2.7", "seven.example")}));
  struct stat before {};
  ASSERT_EQ(stat(path("192/0/2").c_str(), &before), 0);
  unanswered = {"10.1.2.3", "10.1.2.4", "192.0.2.7"};
  names = {{"10.1.2.4", "renamed.example"}};  // never reached: its lookup fails

  resolver.refresh_pass();

  EXPECT_EQ(read_file(path("10/1/2")), bytes_of({stored[0], stored[1], make_record("10.1.2.5", "")}));
  EXPECT_EQ(read_file(path("192/0/2")), bytes_of({make_record("192.0.2.7", "seven.example")}));
  struct stat after {};
  ASSERT_EQ(stat(path("192/0/2").c_str(), &after), 0);
  EXPECT_EQ(FileIdentity::of(after), FileIdentity::of(before));  // not written: readers keep their view
  EXPECT_EQ(resolver.failed_count, 3);
  EXPECT_EQ(count_lines(activity(), "  DNS lookups failed: 3, their names kept"), 1);
  EXPECT_EQ(pauses.size(), 4u);  // a failed lookup is paced like any other

  unanswered.clear();  // the servers are back
  names = {{"10.1.2.3", "three.example"}, {"10.1.2.4", "renamed.example"}, {"192.0.2.7", "seven.example"}};
  resolver.refresh_pass();
  EXPECT_EQ(read_file(path("10/1/2")), bytes_of({make_record("10.1.2.3", "three.example"),
                                                  make_record("10.1.2.4", "renamed.example"),
                                                  make_record("10.1.2.5", "")}));
  EXPECT_EQ(resolver.failed_count, 0);
  EXPECT_EQ(count_lines(activity(), "  DNS lookups failed: 3, their names kept"), 1);  // no line for a good pass
}

void set_access_time(const std::string& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::time_t access_time(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_atim.tv_sec;
}

constexpr std::time_t kDay = 86400;

// A file's access time is the mark of its last look-up. A pass removes the
// files unmarked for 30 days, without looking their names up, and never
// moves a mark itself: its reads would otherwise keep every name alive.
TEST_F(ResolverTest, NamesNotLookedUpForThirtyDaysGoAndThePassLeavesTheMarks) {
  struct Entry { const char* relative; const char* address; std::time_t age; bool stays; };
  const Entry entries[] = {
      {"10/1/2", "10.1.2.3", 31 * kDay, false},
      {"10/1/3", "10.1.3.3", 30 * kDay + 60, false},
      {"10/1/4", "10.1.4.3", 29 * kDay, true},
      {"10/1/5", "10.1.5.3", 10 * kDay, true},
      {"10/1/6", "10.1.6.3", 0, true},
  };
  const std::time_t now = std::time(nullptr);
  for (const auto& e : entries) {
    put(e.relative, bytes_of({make_record(e.address, "old")}));
    set_access_time(path(e.relative), now - e.age);  // before the file's last change: a read would move it
    names[e.address] = "new";
  }

  resolver.refresh_pass();

  for (const auto& e : entries) {
    SCOPED_TRACE(e.relative);
    EXPECT_EQ(fs::exists(path(e.relative)), e.stays);
    if (e.stays) {
      EXPECT_EQ(access_time(path(e.relative)), now - e.age);
    }
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"10.1.4.3", "10.1.5.3", "10.1.6.3"}));
  EXPECT_EQ(resolver.entry_count, 3);
  EXPECT_EQ(count_lines(activity(), "  DNS entries removed: 2, not looked up for 30 days"), 1);
}

// Over the cap, the files looked up least recently go first, until the
// names that are left fit; a file's names go together.
TEST_F(ResolverTest, AtTheCapTheLeastRecentlyLookedUpGoFirst) {
  struct Entry { const char* relative; std::vector<const char*> addresses; std::time_t age; bool stays; };
  const Entry entries[] = {
      {"10/1/2", {"10.1.2.1", "10.1.2.2"}, 5 * kDay, false},
      {"10/1/3", {"10.1.3.1"}, 4 * kDay, false},
      {"10/2/1", {"10.2.1.1", "10.2.1.2"}, 3 * kDay, true},
      {"10/2/2", {"10.2.2.1"}, kDay, true},
      {"11/1/1", {"11.1.1.1"}, 0, true},
  };
  const std::time_t now = std::time(nullptr);
  for (const auto& e : entries) {
    std::vector<HostRecord> records;
    for (const char* address : e.addresses) records.push_back(make_record(address, "x"));
    put(e.relative, bytes_of(records));
    set_access_time(path(e.relative), now - e.age);
  }
  resolver.max_names = 4;  // 7 names: the two oldest files (3 names) go

  resolver.refresh_pass();

  for (const auto& e : entries) EXPECT_EQ(fs::exists(path(e.relative)), e.stays) << e.relative;
  EXPECT_EQ(resolver.entry_count, 4);
  EXPECT_EQ(asked.size(), 4u);  // no lookup spent on names about to go
  EXPECT_EQ(count_lines(activity(), "  DNS entries removed: 3, least recently looked up, over the cap of 4"), 1);

  resolver.refresh_pass();  // at the cap, nothing more goes
  EXPECT_EQ(resolver.over_cap_removed, 0);
  EXPECT_EQ(resolver.entry_count, 4);
}

// A pass at the longest pause can last hours while a storm adds names: the
// cap is kept every ten minutes within the pass, not only at its start.
TEST_F(ResolverTest, TheCapHoldsWithinALongPass) {
  int64_t now_us = 0;
  Resolver slow(layout, [this](const char* a) { return answer(a); },
                [&](microseconds pause) { now_us += pause.count(); }, [&] { return now_us; });
  slow.log.set_path(layout.activity_log.c_str());
  slow.max_names = 3;
  const std::time_t now = std::time(nullptr);
  put("10/1/1", bytes_of({make_record("10.1.1.1", "x")}));
  put("10/1/2", bytes_of({make_record("10.1.2.1", "x")}));
  set_access_time(path("10/1/1"), now - 3 * kDay);
  set_access_time(path("10/1/2"), now - 2 * kDay);
  // While the first name is looked up, two new networks arrive and eleven
  // minutes pass.
  during_next_lookup = [&] {
    put("10/9/1", bytes_of({make_record("10.9.1.1", "x")}));
    put("10/9/2", bytes_of({make_record("10.9.2.1", "x")}));
    now_us += 11 * 60 * 1'000'000LL;
  };

  slow.refresh_pass();

  // Four names: the least recently looked up goes, within the pass.
  EXPECT_FALSE(fs::exists(path("10/1/1")));
  for (const char* kept : {"10/1/2", "10/9/1", "10/9/2"}) EXPECT_TRUE(fs::exists(path(kept))) << kept;
  EXPECT_EQ(slow.over_cap_removed, 1);
}

TEST_F(ResolverTest, FilesWithoutWholeRecordsGoAtAnyDepthHiddenNamesAndDirectoriesStay) {
  const std::string piece(50, 'x');
  struct Entry { const char* relative; std::string content; bool stays; };
  const Entry entries[] = {
      {"at-root", "", false},
      {"10/first-level", piece, false},
      {"10/1/second-level", piece, false},
      {"10/1/2", "", false},
      {"10/1/3", std::string(79, '\0'), false},
      {".hidden", piece, true},
      {"10/.hidden", "", true},
      {".hidden-dir/10/1/2", "", true},
      {"flat-with-a-record", bytes_of({make_record("10.9.9.9", "nine")}), true},  // refreshed where it stands
  };
  for (const auto& e : entries) put(e.relative, e.content);
  fs::create_directories(path("20/30"));
  names = {{"10.9.9.9", "nine"}};

  resolver.refresh_pass();

  for (const auto& e : entries) EXPECT_EQ(fs::exists(path(e.relative)), e.stays) << e.relative;
  for (const char* d : {"10", "10/1", "20", "20/30"}) EXPECT_TRUE(fs::is_directory(path(d))) << d;
  EXPECT_EQ(resolver.entry_count, 1);
  EXPECT_EQ(asked, std::vector<std::string>{"10.9.9.9"});
}

TEST_F(ResolverTest, EmptyOrMissingTreeLogsNothing) {
  resolver.refresh_pass();
  fs::remove(layout.cache_root);
  resolver.refresh_pass();
  EXPECT_FALSE(fs::exists(layout.activity_log));
  EXPECT_FALSE(fs::exists(layout.cache_root));  // never created by the walk
  EXPECT_EQ(resolver.refresh_delay, microseconds(1000));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ResolverTest, PauseAfterEachRecordIsTheStatisticsLinesSumUncut) {
  struct Case { const char* statistics; microseconds want; };
  const Case cases[] = {
      {"12 30 4\n", microseconds(15040)},
      {"500 40 7\n", microseconds(504070)},
      {"0 0 0\n", microseconds(0)},   // no pause at all
      {nullptr, microseconds(1000)},  // no file: the initial delay
      {"", microseconds(0)},          // readable but empty before any line: every value still 0
      {"9 7\n", microseconds(9700)},  // the missing third value keeps its 0
      {"20 7\n", microseconds(20700)},
      {"60000 0 0\n", seconds(60)},                // a minute per name, uncut
      {"2000000 0 0\n", seconds(2000)},            // past 32 bits, where the product wrapped
      {"2200000 0 0\n", seconds(2200)},            // wrapped below 0 in 32 bits: no pause at all
      {"2147483647 2147483647 2147483647\n", microseconds(int64_t{2147483647} * 1110)},
      {"-2147483648 0 0\n", microseconds(0)},      // a count below 0 counts as none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statistics ? c.statistics : "(no file)");
    set_statistics(c.statistics);
    std::vector<microseconds> recorded;
    Resolver fresh(layout, [](const char*) { return std::string("x"); },
                   [&](microseconds pause) { recorded.push_back(pause); });
    put("10/1/2", bytes_of({make_record("10.1.2.3", "x"), make_record("10.1.2.4", "x")}));
    fresh.refresh_pass();
    EXPECT_EQ(fresh.refresh_delay, c.want);
    EXPECT_EQ(recorded, std::vector<microseconds>(2, c.want));
  }
}

TEST_F(ResolverTest, PacingValuesLastFromOneFileToTheNext) {
  put("10/1/2", bytes_of({make_record("10.1.2.3", "x")}));
  struct Step { const char* statistics; int want_us; };
  const Step steps[] = {
      {"12 30 4\n", 15040},
      {"", 15040},     // an empty file after a line changes nothing
      {"7\n", 10040},  // only the first value is supplied: 7000 + 3000 + 40
      {nullptr, 10040},
      {"25 0 0\n", 25000},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.statistics ? s.statistics : "(no file)");
    set_statistics(s.statistics);
    resolver.refresh_file(path("10/1/2"));
    EXPECT_EQ(resolver.refresh_delay, microseconds(s.want_us));
    EXPECT_EQ(pauses.back(), microseconds(s.want_us));
  }
}

TEST_F(ResolverTest, RecordAppendedDuringALookupSurvivesAndCountsInTheNextPass) {
  put("10/1/2", bytes_of({make_record("10.1.2.3", kOldName)}));
  names = {{"10.1.2.3", "three"}, {"10.1.2.9", "nine"}};
  during_next_lookup = [this] { resolver.cache.cache_insert("10.1.2.9"_ip); };

  resolver.refresh_pass();
  EXPECT_EQ(resolver.entry_count, 1);  // counted once, before the loop
  EXPECT_EQ(read_file(path("10/1/2")), bytes_of({make_record("10.1.2.3", "three"), make_record("10.1.2.9", "nine")}));
  resolver.refresh_pass();
  EXPECT_EQ(resolver.entry_count, 2);
}

TEST_F(ResolverTest, RecordIsNotWrittenOverWhenItsPlaceHoldsAnotherAddressAfterTheLookup) {
  put("10/1/2", bytes_of({make_record("10.1.2.3", kOldName)}));
  names = {{"10.1.2.3", "three"}};
  const std::string replacement = bytes_of({make_record("10.1.2.5", "five")});
  during_next_lookup = [&] {
    fs::remove(path("10/1/2"));
    put("10/1/2", replacement);
  };
  resolver.refresh_pass();
  EXPECT_EQ(read_file(path("10/1/2")), replacement);
}

TEST_F(ResolverTest, DamagedRecordsAndOtherEntriesAreLeftAsTheyStand) {
  HostRecord damaged = make_record("not an address", "x");
  HostRecord unterminated = make_record("10.1.2.3", "y");
  std::memset(unterminated.address, '1', sizeof unterminated.address);
  const std::string records = bytes_of({damaged, unterminated});
  put("10/1/2", records);
  // A link and a pipe are no cache files: neither followed nor removed.
  write_file(dir / "outside", bytes_of({make_record("10.1.2.7", "outside")}));
  fs::create_symlink(dir / "outside", path("link"));
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);

  resolver.refresh_pass();

  EXPECT_EQ(read_file(path("10/1/2")), records);
  EXPECT_EQ(read_file(dir / "outside"), bytes_of({make_record("10.1.2.7", "outside")}));
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_TRUE(fs::is_fifo(path("pipe")));
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(resolver.entry_count, 2);
}

// A fake clock that only the pauses move (and, where a case asks, the
// lookups): the daemon's loop run cycle by cycle without sleeping.
struct FakeTime {
  int64_t now_us = 0;
  std::vector<microseconds> pauses;
  std::vector<int64_t> lookups_at;
};

TEST_F(ResolverTest, PassesStartAtMostOnceAMinuteWhileRecordPausesStayAsTheyWere) {
  struct Case {
    const char* statistics;
    int records;
    int64_t lookup_us;  // how long each lookup takes
    std::vector<microseconds> want_pauses;  // of one cycle: after each record, then after the pass
  };
  const microseconds none{0}, minute = seconds(60);
  const Case cases[] = {
      {"0 0 0\n", 2, 0, {none, none, minute}},  // a quiet host: one pass a minute
      {"12 30 4\n", 2, 0, {microseconds(15040), microseconds(15040), minute - microseconds(2 * 15040)}},
      {nullptr, 0, 0, {minute}},  // an empty tree: once a minute too, not at every record pause
      {"0 0 0\n", 2, 40'000'000, {none, none, none}},  // a pass longer than a minute: the next follows at once
      {"25 0 0\n", 1, 70'000'000, {milliseconds(25), milliseconds(25)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statistics ? c.statistics : "(no file)");
    TempDir here;
    Layout rooted = make_layout(here);
    if (c.statistics) write_file(rooted.statistics, c.statistics);
    std::vector<HostRecord> records;
    for (int i = 0; i < c.records; ++i) records.push_back(make_record("10.1.2." + std::to_string(i + 1), "x"));
    if (c.records > 0) {
      fs::create_directories(rooted.cache_root + "/10/1");
      write_file(rooted.cache_root + "/10/1/2", bytes_of(records));
    }
    FakeTime time;
    Resolver daemon(
        rooted,
        [&](const char*) {
          time.lookups_at.push_back(time.now_us);
          time.now_us += c.lookup_us;
          return std::string("x");
        },
        [&](microseconds pause) {
          time.pauses.push_back(pause);
          time.now_us += pause.count();
        },
        [&] { return time.now_us; });
    daemon.log.set_path(rooted.activity_log.c_str());

    std::vector<int64_t> pass_starts;
    for (int cycle = 0; cycle < 3; ++cycle) {
      pass_starts.push_back(time.now_us);
      daemon.refresh_cycle();
    }
    std::vector<microseconds> want;
    for (int cycle = 0; cycle < 3; ++cycle) want.insert(want.end(), c.want_pauses.begin(), c.want_pauses.end());
    EXPECT_EQ(time.pauses, want);
    for (size_t i = 1; i < pass_starts.size(); ++i) EXPECT_GE(pass_starts[i] - pass_starts[i - 1], 60'000'000);
    EXPECT_EQ(time.lookups_at.size(), static_cast<size_t>(3 * c.records));
    EXPECT_EQ(count_lines(read_file(rooted.activity_log), "  DNS entries: " + std::to_string(c.records)),
              c.records > 0 ? 3 : 0);
  }
}

// Links in the tree (to a directory or to a file) lead outside it: the walk
// neither enters, refreshes nor removes what they lead to. FIFOs and links
// are skipped without hanging, and said so in the log once a minute.
TEST_F(ResolverTest, WalkNeverFollowsALinkNorOpensAnythingButRegularFiles) {
  const std::string outside = dir / "outside";
  fs::create_directories(outside + "/1");
  const std::string foreign = bytes_of({make_record("10.5.1.2", "foreign")});
  struct Kept { std::string relative; std::string content; };
  const std::vector<Kept> kept = {
      {"empty", ""}, {"piece", std::string(50, 'x')}, {"1/2", foreign}, {"1/empty", ""}};
  for (const auto& k : kept) write_file(outside + "/" + k.relative, k.content);
  put("10/1/2", bytes_of({make_record("10.1.2.3", kOldName)}));
  fs::create_symlink(outside, path("10/5"));                  // a directory link
  fs::create_symlink(outside + "/1/2", path("10/1/9"));       // a cache file that is a link
  fs::create_symlink(outside + "/empty", path("10/1/8"));     // one that would be removed as empty
  ASSERT_EQ(mkfifo(path("10/1/7").c_str(), 0600), 0);
  write_file(layout.statistics, "0 0 0\n");
  names = {{"10.1.2.3", "three"}, {"10.5.1.2", "taken-over"}};

  int64_t now_us = 0;
  Resolver walker(layout, [this](const char* a) { return answer(a); }, [&](microseconds pause) { now_us += pause.count(); },
                  [&] { return now_us; });
  walker.log.set_path(layout.activity_log.c_str());
  const pid_t child = fork();  // a hang on the FIFO fails the test instead of stopping it
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(5);
    walker.refresh_pass();
    walker.refresh_pass();
    now_us += 60'000'000;
    walker.refresh_pass();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  for (const auto& k : kept) EXPECT_EQ(read_file(outside + "/" + k.relative), k.content) << k.relative;
  EXPECT_EQ(read_file(path("10/1/2")), bytes_of({make_record("10.1.2.3", "three")}));
  for (const char* link : {"10/5", "10/1/9", "10/1/8"}) EXPECT_TRUE(fs::is_symlink(path(link))) << link;
  EXPECT_TRUE(fs::is_fifo(path("10/1/7")));
  int skipped = 0;
  for (const auto& message : test::log_messages(layout.activity_log))
    if (message.rfind("Skipped ", 0) == 0 && message.find(": not a regular file") != std::string::npos) ++skipped;
  EXPECT_EQ(skipped, 2);  // four special entries, three passes, two minutes
}

// The statistics file is read through no link and never waited on.
TEST_F(ResolverTest, StatisticsFileThatIsNoRegularFileLeavesThePacingAsItWas) {
  const std::string elsewhere = dir / "elsewhere";
  write_file(elsewhere, "0 0 0\n");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link", [&] { fs::create_symlink(elsewhere, layout.statistics); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(layout.statistics.c_str(), 0600), 0); }},
      {"directory", [&] { fs::create_directories(layout.statistics); }},
  };
  put("10/1/2", bytes_of({make_record("10.1.2.3", "x")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(layout.statistics);
    c.plant();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(5);
      pauses.clear();
      resolver.refresh_file(path("10/1/2"));
      _exit(resolver.refresh_delay == microseconds(1000) && pauses == std::vector<microseconds>{microseconds(1000)} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(read_file(elsewhere), "0 0 0\n");
}

// True once the process holds a descriptor of the file at path.
bool process_has_open(pid_t pid, const std::string& path) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == path) return true;
  }
  return false;
}

// The worst moment for an insert: its open of an existing empty file is done,
// its lock not yet taken, and the refresh removes the file under the lock.
// The insert must see that its file is gone and store into a new one.
TEST_F(ResolverTest, InsertWhoseEmptyFileIsRemovedBeforeItsLockStoresIntoANewFile) {
  const std::string file = path("10/1/2");
  fs::create_directories(path("10/1"));
  int ready[2], go[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const pid_t inserter = fork();
  if (inserter == 0) {
    // The lookup runs after the is-cached test and before the insert opens
    // the file: it leaves an empty file there, as an earlier insert would.
    HostCache cache(layout.cache_root, [&](const char*) {
      write_file(file, "");
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      while (read(go[0], &byte, 1) > 0) {
      }
      return std::string("three");
    });
    close(ready[0]);
    close(go[1]);
    cache.cache_insert("10.1.2.3"_ip);
    _exit(0);
  }
  ASSERT_GT(inserter, 0);
  close(ready[1]);
  close(go[0]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  {
    // What the refresh does to a file without a record, with the inserter's
    // open landing while the lock is held.
    UniqueFd held = open_locked_cache_file(file, O_RDWR, LOCK_EX);
    ASSERT_TRUE(held);
    close(go[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_has_open(inserter, file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(process_has_open(inserter, file));
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(inserter, &status, 0), inserter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  EXPECT_EQ(read_file(file), bytes_of({make_record("10.1.2.3", "three")}));
}

// Inserts of new networks race the refresh's removal of files without a
// record: each insert first creates an empty file, which a refresh walking
// past may meet. Under the shared lock no stored record may be lost.
TEST_F(ResolverTest, InsertsRacingTheRefreshAreNeverLost) {
  constexpr int kWriters = 6, kNetworksEach = 40;
  auto address = [](int writer, int network) {
    return "10." + std::to_string(writer) + "." + std::to_string(network) + ".1";
  };
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) > 0) {
      }
      HostCache cache(layout.cache_root, [](const char*) { return std::string("inserted"); });
      for (int n = 0; n < kNetworksEach; ++n) cache.cache_insert(ip(address(w, n)));
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    writers.push_back(pid);
  }
  Resolver refresher(layout, [](const char*) { return std::string("refreshed"); }, [](microseconds) {});
  close(gate[0]);
  close(gate[1]);
  size_t running = writers.size();
  while (running > 0) {
    refresher.refresh_pass();
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
        --running;
      }
    }
  }
  for (int w = 0; w < kWriters; ++w)
    for (int n = 0; n < kNetworksEach; ++n)
      EXPECT_EQ(refresher.cache.cache_has_address(ip(address(w, n))), 1) << address(w, n);
}

// In a child under an alarm: a pause that would never end fails the test
// instead of hanging it.
TEST(SleepMicroseconds, NothingForZeroOrLess) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(5);
    for (const long us : {0L, -5L, -1'000'000L, std::numeric_limits<long>::min()})
      sleep_microseconds(us);  // a wrapped delay must not become an endless sleep
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

void ignore_signal(int) {}

TEST(SleepMicroseconds, SignalsDoNotShortenThePause) {
  struct sigaction quiet {}, old {};
  quiet.sa_handler = ignore_signal;  // no SA_RESTART: every tick interrupts the sleep
  ASSERT_EQ(sigaction(SIGALRM, &quiet, &old), 0);
  const itimerval every_ms{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  sleep_microseconds(30'000);
  const auto slept = std::chrono::steady_clock::now() - start;
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(slept, std::chrono::microseconds(30'000));
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

TEST(ResolverPassPause, IsTheRestOfTheMinuteButAtLeastTheRefreshDelay) {
  struct Case {
    int64_t refresh_delay;
    int64_t pass_took_us;
    int64_t want;
  };
  constexpr Case cases[] = {
      {0, 0, 60'000'000},            {1000, 2000, 59'998'000},        {-5, 0, 60'000'000},
      {15040, 59'990'000, 15040},    {2'500'000, 59'000'000, 2'500'000},
      {1000, 90'000'000, 1000},      // a pass longer than a minute: the delay alone
      {1000, -7, 60'000'000},        // a clock that seems to go back adds nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.refresh_delay) + " after " + std::to_string(c.pass_took_us));
    EXPECT_EQ(pass_pause(microseconds(c.refresh_delay), microseconds(c.pass_took_us)), microseconds(c.want));
  }
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

HostRecord6 make_record6(const char* address, const char* name) {
  HostRecord6 r{};
  std::strncpy(r.address, address, sizeof r.address - 1);
  std::strncpy(r.host_name, name, sizeof r.host_name - 1);
  return r;
}

std::string bytes_of6(const std::vector<HostRecord6>& records) {
  std::string out;
  for (const auto& r : records) out.append(reinterpret_cast<const char*>(&r), sizeof r);
  return out;
}

// IPv6 sources: a tree of their own, a file per /64, filled by the one-shot
// insert and refreshed by every pass after the IPv4 tree.
TEST_F(ResolverTest, Ipv6SourcesAreCachedPerSixtyFourAndRefreshedByThePass) {
  fs::create_directories(layout.cache_root6);
  names = {{"2001:db8::7", "seven6.example.test"}, {"2001:db8::8", "eight6.example.test"},
           {"10.1.2.3", "three.example.test"}};
  const Ipv6Bytes seven = *parse_ipv6_text("2001:db8::7");
  const Ipv6Bytes eight = *parse_ipv6_text("2001:db8::8");
  const Ipv6Bytes nameless = *parse_ipv6_text("2001:db8:1::9");
  resolver.cache6.cache_insert(seven);
  resolver.cache6.cache_insert(eight);
  resolver.cache6.cache_insert(nameless);
  const std::string file = layout.cache_root6 + "/2001/0db8/00000000";
  EXPECT_EQ(resolver.cache6.cache_file_path(seven), file);
  EXPECT_EQ(read_file(file), bytes_of6({make_record6("2001:db8::7", "seven6.example.test"),
                                        make_record6("2001:db8::8", "eight6.example.test")}));
  EXPECT_FALSE(fs::exists(layout.cache_root6 + "/2001/0db8/00010000"));  // no name: no trace
  char name[kHostNameSize];
  EXPECT_STREQ(resolver.cache6.cache_lookup_name(name, seven), "seven6.example.test");
  EXPECT_STREQ(resolver.cache6.cache_lookup_name(name, nameless), "");

  // A damaged record (not the canonical text) is left as it stands.
  std::string stored = read_file(file) + bytes_of6({make_record6("2001:DB8::5", kOldName.c_str())});
  write_file(file, stored);
  put("10/1/2", bytes_of({make_record("10.1.2.3", kOldName)}));
  names["2001:db8::7"] = "renamed6.example.test";
  names.erase("2001:db8::8");
  asked.clear();

  resolver.refresh_pass();

  EXPECT_EQ(resolver.entry_count, 4);  // both trees, the damaged record included
  EXPECT_EQ(count_lines(activity(), "  DNS entries: 4"), 1);
  EXPECT_EQ(asked, (std::vector<std::string>{"10.1.2.3", "2001:db8::7", "2001:db8::8"}));
  EXPECT_EQ(read_file(file), bytes_of6({make_record6("2001:db8::7", "renamed6.example.test"),
                                        make_record6("2001:db8::8", ""),
                                        make_record6("2001:DB8::5", kOldName.c_str())}));
}

// Each tree has the cap to itself: a full IPv4 tree takes no IPv6 name away.
TEST_F(ResolverTest, TheCapHoldsForEachTreeApart) {
  fs::create_directories(layout.cache_root6 + "/2001/0db8");
  write_file(layout.cache_root6 + "/2001/0db8/00000000",
             bytes_of6({make_record6("2001:db8::1", "x"), make_record6("2001:db8::2", "x")}));
  write_file(layout.cache_root6 + "/2001/0db8/00000001", bytes_of6({make_record6("2001:db8:0:1::1", "x")}));
  set_access_time(layout.cache_root6 + "/2001/0db8/00000001", std::time(nullptr) - kDay);
  put("10/1/2", bytes_of({make_record("10.1.2.1", "x"), make_record("10.1.2.2", "x")}));
  resolver.max_names = 2;

  resolver.refresh_pass();

  EXPECT_TRUE(fs::exists(path("10/1/2")));
  EXPECT_EQ(resolver.over_cap_removed, 1);  // the IPv6 file looked up least recently
  EXPECT_EQ(resolver.entry_count, 4);
}

}  // namespace
}  // namespace gvk
