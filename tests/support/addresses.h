// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Addresses written as text in tests: "192.0.2.10"_ip, or ip(text) for a
// variable. A text that is not an address fails the test that wrote it.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/address.h"

namespace gvk::test {

inline Ipv4Address ip(std::string_view text) {
  const std::optional<Ipv4Address> address = Ipv4Address::parse(text);
  if (!address) throw std::invalid_argument("not an address: " + std::string(text));
  return *address;
}

inline Ipv4Address operator""_ip(const char* text, size_t length) { return ip({text, length}); }

}  // namespace gvk::test
