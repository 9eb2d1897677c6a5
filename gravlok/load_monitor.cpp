// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/load_monitor.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#include <utility>

#include "common/safe_open.h"

namespace gvk {

namespace {

constexpr int kRingSize = 60;

// The user, nice, system and idle counters of the first line. False when the
// file cannot be read or the line does not begin with a word and four numbers.
bool read_cpu_counters(const std::string& path, float (&counters)[4]) {
  // A regular file in /proc; anything else in its place (a FIFO in a test's
  // tree) is skipped like an unreadable sample rather than waited on.
  const OpenedStream opened = open_regular_stream(path.c_str(), O_RDONLY, "r", Links::followed);
  if (!opened) return false;
  char label[64];
  return std::fscanf(opened.file.get(), "%63s %f %f %f %f", label, &counters[0], &counters[1], &counters[2],
                     &counters[3]) == 5;
}

}  // namespace

void system_set_priority(pid_t pid, int nice) {
  // Without the right to raise priority the call fails; the daemon goes on at
  // the priority it has, and the next minute tries again.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice);
}

LoadMonitor::LoadMonitor(std::string proc_stat_path, SetPriority set_priority)
    : proc_stat_path_(std::move(proc_stat_path)), set_priority_(std::move(set_priority)) {}

void LoadMonitor::sample_cpu_load() {
  float counters[4];
  if (!read_cpu_counters(proc_stat_path_, counters)) return;

  // Worked on copies: a sample whose totals did not grow changes nothing, so the
  // next one measures from the last sample that counted.
  float prev[4], cur[4];
  float prev_total = prev_total_;
  float cur_total = 0;
  for (int c = 0; c < 4; ++c) {
    prev[c] = first_sample_ ? counters[c] : prev_sample_[c];
    cur[c] = first_sample_ ? cur_sample_[c] : counters[c];
  }
  if (first_sample_) prev_total = 0;
  for (int c = 0; c < 4; ++c) {
    if (first_sample_) {
      // As if a sample at half the counters had come before: the first share
      // is the machine's share since boot.
      prev[c] = prev[c] / 2;
      prev_total = prev_total + prev[c];
      cur[c] = prev[c] + prev[c];
    }
    cur_total = cur_total + cur[c];
  }
  if (!(cur_total > prev_total)) return;

  for (int c = 0; c < 4; ++c) {
    prev_sample_[c] = prev[c];
    cur_sample_[c] = cur[c];
  }
  prev_total_ = prev_total;
  cur_total_ = cur_total;

  load_ring_[load_ring_pos_] = (busy_share(0) + busy_share(1)) + busy_share(2);
  load_ring_pos_ = (load_ring_pos_ + 1) % kRingSize;
  if (first_sample_) {
    first_sample_ = 0;
    for (int i = 1; i < kRingSize; ++i) load_ring_[i] = load_ring_[0];
  }

  double sum = 0;
  for (float slot : load_ring_) sum += slot;
  load_average_ = sum / kRingSize;
  if (load_average_ < 0) load_average_ = 0;
  if (load_average_ > 100) load_average_ = 100;

  prev_total_ = cur_total_;
  for (int c = 0; c < 4; ++c) prev_sample_[c] = cur_sample_[c];
}

float LoadMonitor::busy_share(int column) const {
  const double growth = static_cast<double>(cur_total_) - static_cast<double>(prev_total_);
  if (growth <= 0) return 0;  // no sample taken yet
  const double share =
      (static_cast<double>(cur_sample_[column]) - static_cast<double>(prev_sample_[column])) / growth * 100;
  return static_cast<float>(share);
}

void LoadMonitor::renice_step(pid_t own_pid) {
  int target = static_cast<int>(load_average_ / 2.5) - 20;
  if (target > 20) target = 20;
  if (target < -20) target = -20;
  if (target < current_nice_)
    --current_nice_;
  else if (target > current_nice_)
    ++current_nice_;
  set_priority_(own_pid, current_nice_);
}

}  // namespace gvk
