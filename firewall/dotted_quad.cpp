#include "firewall/dotted_quad.h"

#include "common/address.h"

namespace gvk::firewall {

// The daemons' own reading and writing of an address, so that the commands
// accept exactly the texts the daemon writes.
std::optional<Ipv4> parse_dotted_quad(std::string_view text) {
  const std::optional<Ipv4Address> address = Ipv4Address::parse(text);
  if (!address) return std::nullopt;
  return Ipv4{address->octet(0), address->octet(1), address->octet(2), address->octet(3)};
}

std::string dotted_quad_text(const Ipv4& address) {
  return Ipv4Address::from_network_bytes(address.data()).text().c_str();
}

}  // namespace gvk::firewall
