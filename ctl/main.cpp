// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include <iostream>
#include <string_view>
#include <vector>

#include "common/program_options.h"
#include "ctl/ctl.h"

int main(int argc, char** argv) {
  if (const auto status = gvk::answer_standard_options(argc, argv, "gravlok-ctl")) return *status;
  static const gvk::Layout layout;  // the fixed paths; nothing moves them
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return gvk::run_ctl(layout, args, std::cout, std::cerr);
}
