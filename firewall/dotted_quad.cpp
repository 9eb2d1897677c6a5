// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/dotted_quad.h"

namespace gvk::firewall {

// The daemons' own reading and writing of an address, so that the commands
// accept exactly the texts the daemon writes.
std::optional<Ipv4> parse_dotted_quad(std::string_view text) {
  const std::optional<Ipv4Address> address = Ipv4Address::parse(text);
  if (!address) return std::nullopt;
  return ipv4_of(*address);
}

std::string dotted_quad_text(const Ipv4& address) {
  return Ipv4Address::from_network_bytes(address.data()).text().c_str();
}

}  // namespace gvk::firewall
