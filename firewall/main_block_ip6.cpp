// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// BlockIP6: see firewall/commands.h.
#include "common/program_options.h"
#include "firewall/commands.h"

int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  if (const auto status = gvk::answer_standard_options(argc, argv, "BlockIP6")) return *status;
  return gvk::firewall::block_ip6(argc, argv);
}
