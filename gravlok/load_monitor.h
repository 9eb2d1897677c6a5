// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Follows the machine's CPU load from /proc/stat and moves the daemon's own
// nice value one step a minute toward a target derived from it.
#include <sys/types.h>

#include <functional>
#include <string>

namespace gvk {

// setpriority(PRIO_PROCESS, pid, nice); tests record the calls instead.
using SetPriority = std::function<void(pid_t pid, int nice)>;
void system_set_priority(pid_t pid, int nice);

class LoadMonitor {
 public:
  LoadMonitor(std::string proc_stat_path, SetPriority set_priority);

  // Once a second. A sample that cannot be read, or whose totals did not grow,
  // is skipped: ring, totals and average stay as they were.
  void sample_cpu_load();
  // Column 0 user, 1 nice, 2 system: its share of the growth, in percent.
  [[nodiscard]] float busy_share(int column) const;
  // Once a minute.
  void renice_step(pid_t own_pid);

  [[nodiscard]] double load_average() const { return load_average_; }
  [[nodiscard]] int current_nice() const { return current_nice_; }
  [[nodiscard]] const float* load_ring() const { return load_ring_; }

 private:
  std::string proc_stat_path_;
  SetPriority set_priority_;
  int first_sample_ = 1;
  float prev_sample_[4] = {};
  float cur_sample_[4] = {};
  float prev_total_ = 0;
  float cur_total_ = 0;
  float load_ring_[60] = {};
  int load_ring_pos_ = 0;
  double load_average_ = 0;
  int current_nice_ = -20;
};

}  // namespace gvk
