// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// CheckFW: see firewall/commands.h.
#include "common/layout.h"
#include "firewall/commands.h"

int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  return gvk::firewall::check_fw(argc, argv, {gvk::Layout().blacklist, gvk::Layout().blacklist6});
}
