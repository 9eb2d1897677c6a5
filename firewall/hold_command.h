// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// HoldFW: puts the kernel's hold (firewall/hold_ruleset.h) in the state of the
// port policy it reads on standard input, as gravlok writes it; with "hold
// off" it removes the hold. 0 done, 1 the packet filter refused (nothing
// changed), 2 a refused command line or policy text (nothing changed).
//
// A policy loaded with "hold on" is kept in a file of root's (the layout's
// hold_policy), from which RestoreFW loads it again after a reload of the
// host's ruleset; "hold off" removes the file.
//
// "HoldFW --report" prints what the hold did, and leaves the same text in the
// layout's hold_report for the daemon's account (the daemon starts it in the
// background, through its launcher, and reads the file once it has ended):
//   holds N            sources held since the table was made
//   drops N            datagrams of held sources dropped
//   seen ADDRESS MS    a source held within the last kSeenTimeoutMs, MS ago
//   seen6 ADDRESS MS   the same of an IPv6 source (a hold with an IPv6 half)
// 1 when there is no hold to read.
#include <cstddef>
#include <string>

#include "common/layout.h"

namespace gvk::firewall {

// A policy with every port marked in runs and 1,024 networks is some 40 KiB;
// anything far beyond is not a policy.
constexpr size_t kMaxPolicyBytes = 4 << 20;

int hold_fw(int argc, const char* const* argv, int input_fd, const Layout& layout);

// RestoreFW's part: loads the kept policy, if there is one (none: 0, and
// nothing of the hold is touched).
int restore_hold(const char* program, const std::string& policy_path);

// CheckFW's part: with a policy kept ("KH on"), the hold's table is read and,
// when it is missing or not as a load makes it (another shape, dormant), made
// again from that policy: kHoldRestored. With none kept, or the table whole,
// 0 and nothing touched; 1 when the kept policy cannot be read or the packet
// filter refused.
constexpr int kHoldRestored = 12;
int check_hold(const char* program, const std::string& policy_path);

}  // namespace gvk::firewall
