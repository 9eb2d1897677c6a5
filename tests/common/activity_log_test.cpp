// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/activity_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/calendar.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

// Seconds never show in a stamp.
std::tm make_tm(int year, int month, int day, int hour, int minute) {
  // The fixed 42 would show up in the expected texts if the formatter ever printed seconds.
  return test::calendar(year, month, day, hour, minute, 42);
}

// Also checks that the returned length matches the text written, so each test that formats through
// this helper covers the return value too.
std::string format(const std::tm& t, const char* message) {
  char line[kLineSize];
  const int length = format_log_line(line, t, message);
  EXPECT_EQ(length, static_cast<int>(std::strlen(line)));
  return line;
}

// Hour 0 becomes 12 AM, hour 12 stays 12 PM and hour 13 becomes 1 PM. A one-digit hour is padded
// with a space rather than a zero, which keeps the message in the same column. The year is the
// difference from 2000, so 1999 gives -1.
TEST(FormatLogLine, TwelveHourClockAndDate) {
  struct Case { int year, month, day, hour, minute; const char* want; };
  const Case cases[] = {
      {2024, 3, 7, 0, 5, "03/07/24 12:05 AM  m\n"},
      {2024, 3, 7, 12, 0, "03/07/24 12:00 PM  m\n"},
      {2024, 3, 7, 13, 30, "03/07/24  1:30 PM  m\n"},
      {2024, 3, 7, 9, 7, "03/07/24  9:07 AM  m\n"},
      {2024, 3, 7, 11, 59, "03/07/24 11:59 AM  m\n"},
      {2024, 3, 7, 23, 59, "03/07/24 11:59 PM  m\n"},
      {2024, 3, 7, 1, 0, "03/07/24  1:00 AM  m\n"},
      {2000, 1, 5, 10, 10, "01/05/00 10:10 AM  m\n"},
      {2099, 12, 31, 22, 1, "12/31/99 10:01 PM  m\n"},
      {2100, 1, 1, 0, 0, "01/01/100 12:00 AM  m\n"},  // years since 2000, not modulo 100
      {1999, 12, 31, 18, 45, "12/31/-1  6:45 PM  m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format(make_tm(c.year, c.month, c.day, c.hour, c.minute), "m"), c.want);
  }
}

TEST(FormatLogLine, MessageIsKeptAsIs) {
  const std::tm t = make_tm(2024, 6, 1, 14, 3);
  EXPECT_EQ(format(t, "Blocked 198.51.100.7(4000) -> 192.0.2.10(23)"),
            "06/01/24  2:03 PM  Blocked 198.51.100.7(4000) -> 192.0.2.10(23)\n");
  // The formatter adds its newline whatever the message ends in, so this one ends in two.
  EXPECT_EQ(format(t, "ends in newline\n"), "06/01/24  2:03 PM  ends in newline\n\n");
  EXPECT_EQ(format(t, ""), "06/01/24  2:03 PM  \n");
  EXPECT_EQ(format(t, "100% %s %n"), "06/01/24  2:03 PM  100% %s %n\n");  // never a format
}

TEST(FormatLogLine, LongMessagesStayInsideTheBuffer) {
  const std::tm t = make_tm(2024, 6, 1, 14, 3);
  const std::string prefix = "06/01/24  2:03 PM  ";
  ASSERT_EQ(prefix.size(), 19u);
  struct Case { size_t length; size_t kept; };
  // The limit is approached from both sides: 19 characters of prefix, 235 of message and the
  // newline make 255. A message of 234 or 235 is kept whole; one of 236 loses its last character.
  const Case cases[] = {{234, 234}, {235, 235}, {236, 235}, {1000, 235}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string message(c.length, 'x');
    const std::string line = format(t, message.c_str());
    EXPECT_EQ(line, prefix + std::string(c.kept, 'x') + "\n");  // cut, but still one whole line
    EXPECT_LE(line.size(), 255u);
  }
  // A three-digit year leaves one character less for the message.
  const std::string line = format(make_tm(2100, 1, 1, 0, 0), std::string(300, 'y').c_str());
  // Here the prefix takes 20 characters, so 234 of the message and the newline fill the 255.
  EXPECT_EQ(line.size(), 255u);
  EXPECT_EQ(line.back(), '\n');
}

// The stamp of a line written now: one of the minutes around the write.
::testing::AssertionResult stamped_now(const std::string& line, std::time_t before, std::time_t after,
                                       const char* message) {
  // The minute may change between the two clock readings, so either stamp is accepted. Two
  // candidates are enough only while the writes take less than a minute; a longer run could stamp
  // a minute in between.
  for (std::time_t when : {before, after}) {
    std::tm local{};
    // The log is stamped in local time, so the expected line must be built from local time as
    // well.
    localtime_r(&when, &local);
    if (line == format(local, message)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "line '" << line << "'";
}

TEST(AppendLogLine, CreatesTheFileAndAppendsWholeLines) {
  test::TempDir dir;
  const std::string path = dir / "packets";
  const std::time_t before = std::time(nullptr);
  append_log_line(path.c_str(), "T first");
  append_log_line(path.c_str(), "T second");
  const std::time_t after = std::time(nullptr);

  const std::string content = test::read_file(path);
  // Adding one keeps the newline with the first line. Without any newline, npos + 1 wraps to 0,
  // the first line comes out empty and its stamp check fails.
  const size_t split = content.find('\n') + 1;
  const std::string first = content.substr(0, split);
  const std::string second = content.substr(split);
  EXPECT_TRUE(stamped_now(first, before, after, "T first"));
  EXPECT_TRUE(stamped_now(second, before, after, "T second"));
  // Index 16 is the M of AM or PM, 17 and 18 are the spaces, and the message starts at 19.
  EXPECT_EQ(first.substr(16, 4), "M  T");  // 19-character stamp, then two spaces
}

TEST(AppendLogLine, KeepsWhatTheFileHeld) {
  test::TempDir dir;
  const std::string path = dir / "log";
  test::write_file(path, "old line\n");
  append_log_line(path.c_str(), "new");
  const std::string content = test::read_file(path);
  EXPECT_EQ(content.substr(0, 9), "old line\n");
  EXPECT_EQ(content.size(), 9u + 19u + 3u + 1u);
  EXPECT_EQ(content.substr(9 + 19), "new\n");
}

TEST(AppendLogLine, EmptyOrUnusablePathWritesNothing) {
  test::TempDir dir;
  append_log_line("", "nothing");
  append_log_line((dir / "missing/dir/log").c_str(), "nothing");  // cannot be opened: silent
  append_log_line(dir.path().c_str(), "nothing");                 // a directory: silent
  // An empty directory also shows that the missing parent directories were not created on the way.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AppendLogLine, LeavesAFifoAndALinkAlone) {
  test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A reader keeps the FIFO open, so an open for writing would succeed and
  // the line would go to whoever reads it.
  const UniqueFd reader(open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  append_log_line((dir / "fifo").c_str(), "not for a FIFO");
  char byte;
  // Zero means end of file: no byte is waiting and no writer holds the FIFO. A line that had gone
  // through would make this read return 1.
  EXPECT_EQ(read(reader.get(), &byte, 1), 0);  // nothing arrived

  test::write_file(dir / "target", "kept\n");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  append_log_line((dir / "link").c_str(), "not through a link");
  EXPECT_EQ(test::read_file(dir / "target"), "kept\n");
}

// The 60 seconds run from the last notice that was due, not from the last question. After 1000,
// 1059 is too early and 1060 is due; then 1119 is again 59 seconds on. A time before the last
// notice, 900 after 1200, is due at once and becomes the new start, so 901 is not due.
TEST(MinuteNotice, AtMostOnceAMinuteAndAgainAfterAClockStepBack) {
  MinuteNotice notice;
  struct Step { std::time_t now; bool due; };
  const Step steps[] = {{1000, true}, {1000, false}, {1059, false}, {1060, true},
                        {1119, false}, {1200, true}, {900, true}, {901, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(notice.due(s.now), s.due);
  }
}

TEST(ActivityLog, OffUntilAPathIsSet) {
  test::TempDir dir;
  ActivityLog log;
  // Without a path, the result is an empty string rather than null, so callers can compare it
  // directly.
  EXPECT_STREQ(log.path(), "");
  log.log_activity("dropped");
  log.log_activity_format("dropped %i", 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  const std::string path = dir / "gravlok";
  log.set_path(path.c_str());
  EXPECT_EQ(log.path(), path);
  log.log_activity("Gravlok Activated...");
  log.log_activity_format("Gravlok running - Process ID=%i", 4242);
  const std::string content = test::read_file(path);
  // Two lines of 19 + 20 + 1 = 40 and 19 + 33 + 1 = 53 bytes. The second line therefore starts at
  // 40 and its message at 59.
  ASSERT_EQ(content.size(), 19u + 20u + 1u + 19u + 33u + 1u);
  EXPECT_EQ(content.substr(19, 21), "Gravlok Activated...\n");
  EXPECT_EQ(content.substr(40 + 19), "Gravlok running - Process ID=4242\n");
}

TEST(ActivityLog, FormattedMessagesAreBoundedToo) {
  test::TempDir dir;
  const std::string path = dir / "log";
  ActivityLog log;
  log.set_path(path.c_str());
  // The formatted path keeps the same limit: 235 of the 600 characters reach the file, between the
  // 19 of the prefix and the newline.
  log.log_activity_format("%s", std::string(600, 'z').c_str());
  const std::string content = test::read_file(path);
  EXPECT_EQ(content.size(), 255u);
  EXPECT_EQ(content.back(), '\n');
}

TEST(ActivityLog, PathThatDoesNotFitLeavesLoggingOff) {
  ActivityLog log;
  // 255 characters is the longest path taken. One more is refused outright rather than cut, since
  // a cut path would name another file. The refusal also clears the path set just before, so
  // logging does not carry on to the old file.
  log.set_path(std::string(255, 'p').c_str());
  EXPECT_EQ(std::strlen(log.path()), 255u);
  log.set_path(std::string(256, 'p').c_str());
  EXPECT_STREQ(log.path(), "");
  log.set_path(nullptr);
  EXPECT_STREQ(log.path(), "");
}

// Every activity line also goes to the journal, as its bare message; the
// file holds what it would hold without the journal, byte for byte.
TEST(ActivityLog, EveryLineAlsoGoesToTheJournalAndTheFileStaysAsItWas) {
  test::TempDir dir;
  const std::string with = dir / "with-journal", without = dir / "without";
  // The empty message and the one of 300 characters matter most: the journal must receive both
  // unchanged, while the file gets a bare stamp for the first and only 235 characters of the
  // second.
  const std::vector<std::string> messages = {
      "Gravlok Activated...", "Blocked 192.0.2.7(4000) -> 198.51.100.1(23) host7.example", "", std::string(300, 'z')};
  std::vector<std::string> journal;
  for (int attempt = 0; attempt < 3; ++attempt) {  // again if a minute begins in between
    journal.clear();
    std::filesystem::remove(with);
    std::filesystem::remove(without);
    // Both files are stamped from the clock, so they can match byte for byte only if all writes
    // fall in the same minute.
    const std::time_t minute = std::time(nullptr) / 60;
    ActivityLog journalled, plain;
    journalled.set_path(with.c_str());
    // The callback holds journal by reference, so the vector is declared outside the loop and
    // outlives the log that writes to it.
    journalled.set_journal([&](const char* message) { journal.emplace_back(message); });
    plain.set_path(without.c_str());
    for (const auto& m : messages) {
      journalled.log_activity(m.c_str());
      plain.log_activity(m.c_str());
    }
    journalled.log_activity_format("DNS entries: %i", 3);
    plain.log_activity_format("DNS entries: %i", 3);
    if (std::time(nullptr) / 60 == minute) break;
  }
  EXPECT_EQ(test::read_file(with), test::read_file(without));
  // Comparing whole vectors checks order and count too: a line delivered twice or out of turn
  // fails.
  std::vector<std::string> want = messages;
  want.emplace_back("DNS entries: 3");
  EXPECT_EQ(journal, want);
}

TEST(ActivityLog, JournalGetsNothingWhileLoggingIsOffAndALineTheFileLoses) {
  test::TempDir dir;
  std::vector<std::string> journal;
  ActivityLog log;
  log.set_journal([&](const char* message) { journal.emplace_back(message); });
  log.log_activity("dropped");  // no path: logging off altogether
  EXPECT_TRUE(journal.empty());
  // A path that is set turns logging on even though the file cannot be opened, so the journal
  // still gets the line.
  log.set_path(dir.path().c_str());  // a directory: the file cannot take the line
  log.log_activity("kept");
  // Exactly one entry: the message dropped earlier is not held back and delivered once a path is
  // set.
  EXPECT_EQ(journal, std::vector<std::string>{"kept"});
}

// What must always show, without a line the file would not otherwise have.
TEST(ActivityLogJournal, JournalOnlyLinesLeaveTheFileAlone) {
  test::TempDir dir;
  const std::string path = dir.path() + "/log";
  std::vector<std::string> journal;
  ActivityLog log;
  log.set_journal([&](const char* message) { journal.emplace_back(message); });
  log.log_journal("dropped");  // no path: logging off altogether
  log.set_path(path.c_str());
  log.log_journal("Watching 192.0.2.10; mode: blocking");
  log.log_journal_format("Watching %s; mode: %s", "none", "blocking");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(journal, (std::vector<std::string>{"Watching 192.0.2.10; mode: blocking", "Watching none; mode: blocking"}));
}

}  // namespace
}  // namespace gvk
