// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/program_options.h"
#include "gravlok/daemon.h"

namespace {

constexpr const char* kUsage = "usage: gravlok [--help | --version]";

}  // namespace

int main(int argc, char** argv) {
  // Before anything is touched: "gravlok --help" never resets the firewall
  // nor opens a file. Any other command line is ignored: the daemon starts
  // as it does without arguments, as scripts that start it expect.
  if (const auto status = gvk::answer_standard_options(argc, argv, "gravlok", kUsage)) return *status;
  static const gvk::Layout layout;  // the fixed paths; nothing moves them
  return gvk::run_gravlok(layout);
}
