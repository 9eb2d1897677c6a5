// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-bench-seed: writes the record files a benchmark starts from.
//
//   gravlok-bench-seed timed FILE FIRST COUNT SECONDS
//       a TimedAddress file (blacklist or resolver state) of COUNT consecutive
//       addresses from FIRST, each with SECONDS left; replaces the file
//   gravlok-bench-seed cache ROOT FIRST COUNT
//       appends HostRecords (with host names) for COUNT consecutive addresses
//       from FIRST to the host-name cache below ROOT
#include "bench/bench_support.h"

int main(int argc, char** argv) {
  using namespace gvk::bench;
  try {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "timed" && argc == 6) {
      write_timed_addresses(argv[2], parse_ipv4(argv[3]), static_cast<uint32_t>(std::stoul(argv[4])),
                            static_cast<int32_t>(std::stol(argv[5])));
      return 0;
    }
    if (what == "cache" && argc == 5) {
      append_cache_records(argv[2], parse_ipv4(argv[3]), static_cast<uint32_t>(std::stoul(argv[4])));
      return 0;
    }
    std::fprintf(stderr,
                 "usage: gravlok-bench-seed timed FILE FIRST COUNT SECONDS\n"
                 "       gravlok-bench-seed cache ROOT FIRST COUNT\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seed: %s\n", e.what());
    return 1;
  }
}
