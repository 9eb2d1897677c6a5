// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// Routing messages of arbitrary bytes (links, addresses, routes, multipath
// next hops) applied to the host's addresses: nothing is read beyond a
// message or an attribute, and the gateways and addresses stay sorted and
// unique whatever the kernel seemed to say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gravlok/host_addresses.h"

namespace {

template <class T>
bool sorted_unique(const std::vector<T>& values) {
  return std::adjacent_find(values.begin(), values.end(), [](const T& a, const T& b) { return !(a < b); }) ==
         values.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gvk::HostAddresses host;
  // Twice: a second batch meets what the first left. Each batch starts
  // aligned, as a read of the socket into the daemon's buffer does.
  const size_t half = size / 2;
  alignas(8) static uint8_t batch[64 * 1024];
  const size_t first = std::min(half, sizeof batch);
  std::copy_n(data, first, batch);
  host.apply_messages(batch, first);
  const size_t second = std::min(size - half, sizeof batch);
  std::copy_n(data + half, second, batch);
  host.apply_messages(batch, second);
  if (!sorted_unique(host.gateways()) || !sorted_unique(host.gateways6()) || !sorted_unique(host.local()) ||
      !sorted_unique(host.local6()) || !sorted_unique(host.own()))
    std::abort();
  return 0;
}
