// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The one address form the firewall commands accept, from their command line
// and from the blacklist file alike.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/address.h"

namespace gvk::firewall {

// An IPv4 address as the packet filter's set keys hold it: network byte order.
using Ipv4 = std::array<uint8_t, 4>;

// The address of a canonical dotted quad: "a.b.c.d", each part 0 to 255
// written without sign, blank or leading zero, and nothing before or after.
// Anything else gives nothing, so no other text can reach the packet filter.
std::optional<Ipv4> parse_dotted_quad(std::string_view text);

inline Ipv4 ipv4_of(Ipv4Address address) {
  return {address.octet(0), address.octet(1), address.octet(2), address.octet(3)};
}

std::string dotted_quad_text(const Ipv4& address);

}  // namespace gvk::firewall
