// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/load_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace gvk {
namespace {

// Feeds the load sampler hand-written counters and checks its ring of 60 busy percentages, their
// average and the nice value stepped from that average. A test writes the counters file, calls
// sample_cpu_load to turn it into a share, then reads the ring or the average, or lets renice_step
// act on it. The monitor measures each sample against the last usable one, so the order of the
// writes matters. Priorities go to a callback, which lets the tests use a made-up process id.
constexpr pid_t kPid = 4242;

class LoadMonitorTest : public ::testing::Test {
 protected:
  // The first line of the counters file; the rest of a real one follows to show it is not read.
  void counters(const std::string& user_nice_system_idle) {
    // The argument holds the first four columns. Were the next ones counted too, "300 0 100 600"
    // would give 400 of 1024 instead of the exact 40 % the tests expect.
    test::write_file(layout.proc_stat, "cpu  " + user_nice_system_idle + " 7 8 9 0 0 0\ncpu0 1 1 1 1\nintr 5\n");
  }
  std::vector<float> ring() const { return {monitor.load_ring(), monitor.load_ring() + 60}; }

  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  std::vector<std::pair<pid_t, int>> priorities;
  // Declared last because it takes the path from layout, and its callback appends to priorities.
  LoadMonitor monitor{layout.proc_stat, [this](pid_t pid, int nice) { priorities.emplace_back(pid, nice); }};
};

TEST_F(LoadMonitorTest, FirstSampleFillsTheRingWithTheShareSinceBoot) {
  // Busy is user, nice and system: 400 of 1000, so 40 % goes into all 60 slots.
  counters("300 0 100 600");
  monitor.sample_cpu_load();
  EXPECT_EQ(ring(), std::vector<float>(60, 40.0f));
  EXPECT_DOUBLE_EQ(monitor.load_average(), 40.0);
  monitor.renice_step(kPid);  // aims at -4, one step from -20
  EXPECT_EQ(monitor.current_nice(), -19);
  EXPECT_EQ(priorities, (std::vector<std::pair<pid_t, int>>{{kPid, -19}}));
}

TEST_F(LoadMonitorTest, LaterSampleFillsItsOwnSlotFromTheGrowth) {
  counters("300 0 100 600");
  monitor.sample_cpu_load();
  counters("350 0 150 600");  // all growth busy
  monitor.sample_cpu_load();
  std::vector<float> want(60, 40.0f);
  want[1] = 100.0f;
  EXPECT_EQ(ring(), want);
  // 59 slots of 40 and one of 100 add up to 2460, and a sixtieth of that is 41.
  EXPECT_DOUBLE_EQ(monitor.load_average(), 41.0);
  // Growth since the last sample is 10 nice and 30 idle, so 10 of 40 is busy.
  counters("350 10 150 630");  // a quarter busy, from nice
  monitor.sample_cpu_load();
  EXPECT_FLOAT_EQ(ring()[2], 25.0f);
}

TEST_F(LoadMonitorTest, RingWrapsAfterSixtySamples) {
  counters("300 0 100 600");
  monitor.sample_cpu_load();  // slot 0
  long user = 300;
  for (int i = 0; i < 60; ++i) {  // slots 1..59, then 0
    user += 100;
    counters(std::to_string(user) + " 0 100 600");
    monitor.sample_cpu_load();
  }
  EXPECT_EQ(ring(), std::vector<float>(60, 100.0f));
  counters(std::to_string(user) + " 0 100 700");  // idle only: slot 1
  monitor.sample_cpu_load();
  EXPECT_EQ(ring()[1], 0.0f);
  EXPECT_DOUBLE_EQ(monitor.load_average(), 59 * 100.0 / 60);
}

// The slot keeps the raw share and only the average is clipped: 300 busy of a total of 200 is
// stored as 150 but averages 100.
struct ClipCase {
  const char* counters;
  float first_slot;
  double average;
};
// Counters that run backwards give shares outside 0..100.
constexpr ClipCase kClipCases[] = {
    {"-100 0 0 200", -100.0f, 0.0},
    {"300 0 0 -100", 150.0f, 100.0},
};

TEST_F(LoadMonitorTest, AverageIsClippedToZeroToHundred) {
  for (const auto& c : kClipCases) {
    SCOPED_TRACE(c.counters);
    LoadMonitor m(layout.proc_stat, [](pid_t, int) {});
    counters(c.counters);
    m.sample_cpu_load();
    EXPECT_EQ(m.load_ring()[0], c.first_slot);
    EXPECT_EQ(m.load_average(), c.average);
  }
}

struct TargetCase {
  const char* counters;
  int target;
};
// The target is -20 plus the whole part of two fifths of the load: 37.4 % gives 14.96, cut to 14,
// hence -6. Rounding to the nearest would give -5.
constexpr TargetCase kTargetCases[] = {
    {"0 0 0 100", -20},    // 0 %
    {"1 0 0 39", -19},     // 2.5 %
    {"374 0 0 626", -6},   // 37.4 %
    {"1 0 0 1", 0},        // 50 %
    {"999 0 0 1", 19},     // 99.9 %
    {"1 0 0 0", 20},       // 100 %
};

TEST_F(LoadMonitorTest, NiceMovesOneStepAMinuteToTheTargetAndIsSetEveryMinute) {
  for (const auto& c : kTargetCases) {
    SCOPED_TRACE(c.counters);
    std::vector<int> set;
    LoadMonitor m(layout.proc_stat, [&](pid_t pid, int nice) {
      EXPECT_EQ(pid, kPid);
      set.push_back(nice);
    });
    counters(c.counters);
    m.sample_cpu_load();
    // The longest way, from -20 to 20, takes 40 steps; the five minutes beyond it show that the
    // value stays at the target and is still handed to the callback.
    for (int minute = 0; minute < 45; ++minute) m.renice_step(kPid);
    std::vector<int> want;
    for (int minute = 1; minute <= 45; ++minute) want.push_back(std::min(-20 + minute, c.target));
    EXPECT_EQ(set, want);
    EXPECT_EQ(m.current_nice(), c.target);
  }
}

TEST_F(LoadMonitorTest, NiceFollowsAFallingLoadDownward) {
  counters("1 0 0 0");
  monitor.sample_cpu_load();
  for (int minute = 0; minute < 3; ++minute) monitor.renice_step(kPid);
  EXPECT_EQ(monitor.current_nice(), -17);
  // The first sample put 100 into every slot, so it takes 60 idle ones to bring the average to 0.
  // The target is then -20, yet the next step goes down by just one.
  for (int i = 1; i <= 60; ++i) {  // a whole minute idle
    counters("1 0 0 " + std::to_string(i * 100));
    monitor.sample_cpu_load();
  }
  EXPECT_DOUBLE_EQ(monitor.load_average(), 0.0);
  monitor.renice_step(kPid);
  EXPECT_EQ(monitor.current_nice(), -18);
}

struct SkipCase {
  const char* name;
  const char* content;  // nullptr: no file at all
};
constexpr SkipCase kSkipCases[] = {
    {"missing file", nullptr},
    {"empty file", ""},
    {"three numbers", "cpu 1 2 3\n"},
    {"no numbers", "cpu user nice system idle\n"},
    {"totals unchanged", "cpu  300 0 100 600\n"},
    {"totals shrunk", "cpu  200 0 100 600\n"},
};

TEST_F(LoadMonitorTest, UnusableSampleChangesNothing) {
  for (const auto& c : kSkipCases) {
    SCOPED_TRACE(c.name);
    LoadMonitor m(layout.proc_stat, [](pid_t, int) {});
    counters("300 0 100 600");
    m.sample_cpu_load();
    // Removed after the first sample has set the baseline, so that the nullptr case finds no file.
    std::remove(layout.proc_stat.c_str());
    if (c.content != nullptr) test::write_file(layout.proc_stat, c.content);
    m.sample_cpu_load();
    EXPECT_EQ(std::vector<float>(m.load_ring(), m.load_ring() + 60), std::vector<float>(60, 40.0f));
    EXPECT_DOUBLE_EQ(m.load_average(), 40.0);
    counters("350 0 150 600");  // measured from the last sample that counted, into slot 1
    m.sample_cpu_load();
    EXPECT_EQ(m.load_ring()[1], 100.0f);
    // Slot 2 still holds 40, so the skipped sample did not use up slot 1.
    EXPECT_EQ(m.load_ring()[2], 40.0f);
  }
}

TEST_F(LoadMonitorTest, UnusableFirstSampleLeavesTheNextOneFirst) {
  // A total of zero allows no share, and one number is too few. Neither may count as the first
  // sample, or the next would fill one slot instead of the whole ring.
  for (const char* content : {"cpu 0 0 0 0\n", "cpu 5\n"}) {
    SCOPED_TRACE(content);
    LoadMonitor m(layout.proc_stat, [](pid_t, int) {});
    test::write_file(layout.proc_stat, content);
    m.sample_cpu_load();
    EXPECT_EQ(m.load_average(), 0.0);
    counters("300 0 100 600");
    m.sample_cpu_load();
    EXPECT_EQ(std::vector<float>(m.load_ring(), m.load_ring() + 60), std::vector<float>(60, 40.0f));
  }
}

}  // namespace
}  // namespace gvk
