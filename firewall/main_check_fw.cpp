// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// CheckFW: see firewall/commands.h. The kernel hold is checked too, against
// the policy HoldFW kept (none with "KH off": then nothing of it is touched).
#include "common/layout.h"
#include "firewall/commands.h"
#include "firewall/hold_command.h"

int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  const gvk::Layout layout;
  const int status = gvk::firewall::check_fw(argc, argv, {layout.blacklist, layout.blacklist6});
  // gravlok's table made again: the daemon loads the hold again itself.
  if (status != gvk::firewall::kDone && status != gvk::firewall::kRepaired) return status;
  const int hold = gvk::firewall::check_hold("CheckFW", layout.hold_policy);
  if (hold == gvk::firewall::kDone) return status;
  return hold;
}
