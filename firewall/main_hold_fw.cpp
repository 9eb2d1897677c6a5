// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// HoldFW: see firewall/hold_command.h.
#include <unistd.h>

#include "common/layout.h"
#include "firewall/commands.h"
#include "firewall/hold_command.h"

int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  return gvk::firewall::hold_fw(argc, argv, STDIN_FILENO, gvk::Layout());
}
