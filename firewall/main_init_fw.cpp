// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// InitFW: see firewall/commands.h.
#include "common/layout.h"
#include "common/program_options.h"
#include "firewall/commands.h"

int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  if (const auto status = gvk::answer_standard_options(argc, argv, "InitFW")) return *status;
  return gvk::firewall::init_fw(argc, argv, {gvk::Layout().blacklist, gvk::Layout().blacklist6});
}
