// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/traffic_stats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/safe_open.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

// Checks how packet counts travel from count() to the one-line statistics file and the activity
// log's hourly summary. count() adds to a minute and an hour counter of its protocol;
// write_statistics() ends the minute and leaves the hour alone, while log_hourly_summary() ends
// the hour and leaves the minute alone. The fixture gives each test its own directory, log and
// counters, and the tests read both files back from disk.
class TrafficCountersTest : public ::testing::Test {
 protected:
  void SetUp() override { log.set_path(layout.activity_log.c_str()); }
  void count(int tcp, int udp, int icmp) {
    for (int i = 0; i < tcp; ++i) counters.count(Protocol::tcp);
    for (int i = 0; i < udp; ++i) counters.count(Protocol::udp);
    for (int i = 0; i < icmp; ++i) counters.count(Protocol::icmp);
  }

  // Declaration order matters: layout is built from dir, and counters from layout and log.
  // Destruction runs backwards, so the directory goes last.
  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  ActivityLog log;
  TrafficCounters counters{layout.statistics, log};
};

struct MinuteCase {
  int tcp, udp, icmp;
  const char* line;
};
// The rows run in order on the same counters, so the hour adds up across them, ICMP to 0 + 1 + 12
// = 13, while each file holds its own row only. The first row shows that an idle minute still
// writes its zeros.
constexpr MinuteCase kMinuteCases[] = {
    {0, 0, 0, "0 0 0\n"},
    {5, 2, 1, "5 2 1\n"},
    {0, 0, 12, "0 0 12\n"},
};

TEST_F(TrafficCountersTest, StatisticsFileHoldsTheMinuteAndTheMinuteStartsAgain) {
  int tcp_hour = 0, udp_hour = 0, icmp_hour = 0;
  for (const auto& c : kMinuteCases) {
    SCOPED_TRACE(c.line);
    count(c.tcp, c.udp, c.icmp);
    counters.write_statistics();
    EXPECT_EQ(test::read_file(layout.statistics), c.line);  // the one line of this minute only
    EXPECT_EQ(counters.tcp_minute_count, 0);
    EXPECT_EQ(counters.udp_minute_count, 0);
    EXPECT_EQ(counters.icmp_minute_count, 0);
    tcp_hour += c.tcp, udp_hour += c.udp, icmp_hour += c.icmp;
    EXPECT_EQ(counters.tcp_hour_count, tcp_hour);
    EXPECT_EQ(counters.udp_hour_count, udp_hour);
    EXPECT_EQ(counters.icmp_hour_count, icmp_hour);
  }
  EXPECT_EQ(test::log_messages(layout.activity_log), std::vector<std::string>{});
}

TEST_F(TrafficCountersTest, StatisticsFileThatCannotBeCreatedStillEndsTheMinute) {
  // The parent directory does not exist, so the file cannot be opened. The minute's line is lost,
  // but its packet still counts towards the hour.
  TrafficCounters lost(dir / "no-such-dir/gravlok.stats", log);
  lost.count(Protocol::tcp);
  lost.write_statistics();
  EXPECT_EQ(lost.tcp_minute_count, 0);
  EXPECT_EQ(lost.tcp_hour_count, 1);
}

TEST_F(TrafficCountersTest, StatisticsFileThatIsNoRegularFileIsLeftAloneAndSaysWhy) {
  test::write_file(dir / "elsewhere", "kept\n");
  std::filesystem::create_symlink(dir / "elsewhere", layout.statistics);
  count(3, 2, 1);
  EXPECT_TRUE(is_wrong_kind(counters.write_statistics()));
  EXPECT_EQ(test::read_file(dir / "elsewhere"), "kept\n");  // never written through the link
  EXPECT_EQ(counters.tcp_minute_count, 0);

  // Removes the link itself, not its target; mkfifo() would fail on a path that still exists.
  std::filesystem::remove(layout.statistics);
  ASSERT_EQ(mkfifo(layout.statistics.c_str(), 0600), 0);
  EXPECT_TRUE(is_wrong_kind(counters.write_statistics()));  // returns: no reader, no wait

  std::filesystem::remove(layout.statistics);
  // The 3, 2 and 1 counted before the refused write went with their minute, so the next good line
  // is 1 0 0 and not 4 2 1.
  count(1, 0, 0);
  EXPECT_EQ(counters.write_statistics(), 0);
  EXPECT_EQ(test::read_file(layout.statistics), "1 0 0\n");
}

TEST_F(TrafficCountersTest, HourlySummaryLogsFourLinesAndStartsTheHourAgain) {
  count(7, 3, 2);
  // A minute ends in mid-hour here; the summary must still join both parts, 7 + 1 = 8 TCP packets.
  counters.write_statistics();
  count(1, 0, 0);
  counters.log_hourly_summary();
  EXPECT_EQ(test::log_messages(layout.activity_log), (std::vector<std::string>{
                                                      "Packets Processed Last Hour by Gravlok:",
                                                      "  ->  TCP Packets: 8",
                                                      "  ->  UDP Packets: 3",
                                                      "  -> ICMP Packets: 2",
                                                  }));
  EXPECT_EQ(counters.tcp_hour_count, 0);
  EXPECT_EQ(counters.udp_hour_count, 0);
  EXPECT_EQ(counters.icmp_hour_count, 0);
  EXPECT_EQ(counters.tcp_minute_count, 1);  // the minute goes on

  SCOPED_TRACE("an hour without traffic");
  counters.log_hourly_summary();
  const auto messages = test::log_messages(layout.activity_log);
  // Stops the test on a wrong size, since the lines below index up to 7. The second summary is
  // appended after the first, at 4 to 7.
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[4], "Packets Processed Last Hour by Gravlok:");
  EXPECT_EQ(messages[5], "  ->  TCP Packets: 0");
  EXPECT_EQ(messages[6], "  ->  UDP Packets: 0");
  EXPECT_EQ(messages[7], "  -> ICMP Packets: 0");
}

}  // namespace
}  // namespace gvk

namespace gvk {
namespace {

// Each preset is one short, so the increment in count() is tested along with the output. A 32-bit
// hour counter would wrap 4320000000 to 25032704.
TEST_F(TrafficCountersTest, CountsBeyondThirtyTwoBitsAreWrittenWhole) {
  // An hour of a 1.2 million datagram a second flood, and a minute of it.
  counters.tcp_hour_count = 4'320'000'000 - 1;
  // Only the minute is preset for UDP, and only the hour for TCP. The 1 expected in the other
  // counter of each pair shows that neither is derived from its partner.
  counters.udp_minute_count = 72'000'000'000 - 1;
  counters.count(Protocol::tcp);
  counters.count(Protocol::udp);
  counters.write_statistics();
  EXPECT_EQ(test::read_file(layout.statistics), "1 72000000000 0\n");
  counters.log_hourly_summary();
  const auto messages = test::log_messages(layout.activity_log);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "  ->  TCP Packets: 4320000000");
  EXPECT_EQ(messages[2], "  ->  UDP Packets: 1");
}

}  // namespace
}  // namespace gvk
