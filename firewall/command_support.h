// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// What the firewall commands share: their usage line, their report of a
// refusal, and the guard that turns an exception into a failure.
#include <cstdio>
#include <cstring>
#include <exception>

#include "firewall/commands.h"

namespace gvk::firewall {

inline int usage(const char* line) {
  std::fprintf(stderr, "usage: %s\n", line);
  return kUsage;
}

inline int refused(const char* program, int error) {
  std::fprintf(stderr, "%s: nftables: %s\n", program, std::strerror(error));
  return kFailed;
}

template <typename Work>
int guarded(const char* program, Work work) {
  try {
    return work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return kFailed;
  }
}

}  // namespace gvk::firewall
