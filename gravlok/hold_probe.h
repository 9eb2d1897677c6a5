// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The kernel's own word on its hold, read when the administrator asks: whether
// the hold's table is there and its counters. The daemon only reads the
// packet filter here (two netlink questions), never changes it.
#include <cstdint>
#include <optional>

namespace gvk {

struct HoldCounts {
  bool present = false;  // the table with its counter of holds
  uint64_t holds = 0;    // sources held since the table was made
  uint64_t drops = 0;    // datagrams of held sources dropped
};

// None when the kernel cannot be asked (no netlink, no permission).
std::optional<HoldCounts> read_hold_counts();

}  // namespace gvk
