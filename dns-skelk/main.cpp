// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/address.h"
#include "common/host_cache6.h"
#include "common/program_options.h"
#include "dns-skelk/resolver.h"

namespace {

constexpr const char* kUsage = "usage: dns-skelk [ADDRESS | --help | --version]";

}  // namespace

int main(int argc, char** argv) {
  // Before anything is touched: only no argument (the refresh daemon) or one
  // dotted quad or IPv6 address as inet_ntop writes it (a one-shot lookup)
  // goes on.
  if (const auto status = gvk::answer_standard_options(argc, argv, "dns-skelk", kUsage)) return *status;
  if (argc > 2) return gvk::refuse_arguments("dns-skelk", argv[2], kUsage);
  if (argc == 2 && !gvk::is_dotted_quad(argv[1]) && !gvk::parse_ipv6_text(argv[1]))
    return gvk::refuse_arguments("dns-skelk", argv[1], kUsage);
  static const gvk::Layout layout;  // the fixed paths; nothing moves them
  return gvk::run_dns_skelk(layout, argc, argv);
}
