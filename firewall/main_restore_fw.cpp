// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// RestoreFW: see firewall/commands.h. The kernel hold goes back too, from the
// policy HoldFW kept (none with "KH off": then nothing of it is touched).
#include "common/layout.h"
#include "common/program_options.h"
#include "firewall/commands.h"
#include "firewall/hold_command.h"

int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  if (const auto status = gvk::answer_standard_options(argc, argv, "RestoreFW")) return *status;
  const gvk::Layout layout;
  const int status = gvk::firewall::restore_fw(argc, argv, {layout.blacklist, layout.blacklist6});
  if (status == gvk::firewall::kUsage) return status;
  const int hold = gvk::firewall::restore_hold("RestoreFW", layout.hold_policy);
  return status != gvk::firewall::kDone ? status : hold;
}
