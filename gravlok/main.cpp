// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/program_options.h"
#include "gravlok/daemon.h"

namespace {

constexpr const char* kUsage = "usage: gravlok [--help | --version]";

}  // namespace

int main(int argc, char** argv) {
  // Before anything is touched: a mistyped command line never resets the
  // firewall nor opens a file.
  if (const auto status = gvk::answer_standard_options(argc, argv, "gravlok", kUsage)) return *status;
  if (argc > 1) return gvk::refuse_arguments("gravlok", argv[1], kUsage);
  static const gvk::Layout layout;  // the fixed paths; nothing moves them
  return gvk::run_gravlok(layout);
}
