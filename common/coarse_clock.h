// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// A cheap monotonic clock for "was this checked lately?": read without a
// system call, a few milliseconds coarse.
#include <chrono>
#include <cstdint>
#include <ctime>

namespace gvk {

inline int64_t coarse_monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// How long a file may go unchecked after a look-up found it unchanged. Zero
// checks on every look-up.
using RecheckInterval = std::chrono::nanoseconds;

}  // namespace gvk
