// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/program_options.h"
#include "dns-skelk/resolver.h"

namespace {

constexpr const char* kUsage = "usage: dns-skelk [ADDRESS | --help | --version]";

}  // namespace

int main(int argc, char** argv) {
  // Before anything is touched. Otherwise the first argument is the address
  // of a one-shot lookup and the rest are ignored; one that is no address is
  // stored nowhere, and the status is 0 all the same.
  if (const auto status = gvk::answer_standard_first_argument(argc, argv, "dns-skelk", kUsage)) return *status;
  static const gvk::Layout layout;  // the fixed paths; nothing moves them
  return gvk::run_dns_skelk(layout, argc, argv);
}
