// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The one IPv6 form the firewall commands accept, from their command line and
// from the IPv6 blacklist alike: "ADDR/LEN", ADDR exactly as inet_ntop writes
// the network address (host bits zero), LEN 48 to 128 in decimal without
// leading zero, always written. An IPv4-mapped address is an IPv4 source and
// never an IPv6 key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gvk::firewall {

// An IPv6 address as the packet filter's set keys hold it: network byte order.
using Ipv6 = std::array<uint8_t, 16>;

constexpr unsigned kShortestIpv6Prefix = 48;
// The text of the longest key, "ffff:...:ffff/128", and its NUL fit this field.
constexpr size_t kIpv6FieldSize = 44;

struct Ipv6Prefix {
  Ipv6 address{};
  uint8_t length = 128;

  // The last address the prefix covers.
  [[nodiscard]] Ipv6 last() const;
  // The first address past it, where the set's interval ends; nothing for a
  // prefix that runs to the end of the address space.
  [[nodiscard]] std::optional<Ipv6> end() const;
  [[nodiscard]] bool contains(const Ipv6& other) const;
  friend bool operator==(const Ipv6Prefix&, const Ipv6Prefix&) = default;
};

// Anything but the canonical text gives nothing, so no other text can reach
// the packet filter.
std::optional<Ipv6Prefix> parse_ipv6_prefix(std::string_view text);

std::string ipv6_prefix_text(const Ipv6Prefix& prefix);

}  // namespace gvk::firewall
