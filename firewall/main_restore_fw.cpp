// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// RestoreFW: see firewall/commands.h.
#include "common/layout.h"
#include "common/program_options.h"
#include "firewall/commands.h"

int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  if (const auto status = gvk::answer_standard_options(argc, argv, "RestoreFW")) return *status;
  return gvk::firewall::restore_fw(argc, argv, {gvk::Layout().blacklist, gvk::Layout().blacklist6});
}
