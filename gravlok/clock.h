// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
#include <chrono>
#include <ctime>
#include <functional>

namespace gvk {

// The wall clock in whole seconds; tests hand in one they set.
using Clock = std::function<std::time_t()>;

inline std::time_t system_clock_now() { return std::time(nullptr); }

// Elapsed time in whole seconds on a clock that goes on while the process is
// stopped or the machine sleeps, and that no change of the wall clock moves:
// what blocks are aged by. Tests hand in one they set.
using ElapsedClock = std::function<std::chrono::seconds()>;

inline std::chrono::seconds boot_clock_seconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec);
}

}  // namespace gvk
