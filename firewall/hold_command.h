// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// HoldFW: puts the kernel's hold (firewall/hold_ruleset.h) in the state of the
// port policy it reads on standard input, as gravlok writes it; with "hold
// off" it removes the hold. 0 done, 1 the packet filter refused (nothing
// changed), 2 a refused command line or policy text (nothing changed).
#include <cstddef>

namespace gvk::firewall {

// A policy with every port marked in runs and 1,024 networks is some 40 KiB;
// anything far beyond is not a policy.
constexpr size_t kMaxPolicyBytes = 4 << 20;

int hold_fw(int argc, const char* const* argv, int input_fd);

}  // namespace gvk::firewall
