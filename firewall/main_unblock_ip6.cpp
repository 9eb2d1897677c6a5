// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// UnBlockIP6: see firewall/commands.h.
#include "common/program_options.h"
#include "firewall/commands.h"

int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  if (const auto status = gvk::answer_standard_options(argc, argv, "UnBlockIP6")) return *status;
  return gvk::firewall::unblock_ip6(argc, argv);
}
