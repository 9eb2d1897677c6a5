// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/ipv6_prefix.h"

#include <arpa/inet.h>

#include <algorithm>

namespace gvk::firewall {

namespace {

// The first length bits of the address; the rest are host bits.
Ipv6 with_host_bits(const Ipv6& address, unsigned length, bool set) {
  Ipv6 out = address;
  // Bit 0 is the top bit of byte 0. For length 52 the walk starts at byte 6 with mask 0x08, so the
  // low half of that byte and bytes 7 to 15 change; for 128 nothing does.
  for (unsigned bit = length; bit < 128; ++bit) {
    const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    out[bit / 8] = static_cast<uint8_t>(set ? (out[bit / 8] | mask) : (out[bit / 8] & ~mask));
  }
  return out;
}

bool ipv4_mapped(const Ipv6& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xff && a[11] == 0xff;
}

std::optional<unsigned> prefix_length(std::string_view digits) {
  // Three digits at most keep value below 1000, so the sum cannot overflow.
  if (digits.empty() || digits.size() > 3 || digits.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < kShortestIpv6Prefix || value > 128) return std::nullopt;
  return value;
}

}  // namespace

Ipv6 Ipv6Prefix::last() const { return with_host_bits(address, length, true); }

std::optional<Ipv6> Ipv6Prefix::end() const {
  Ipv6 next = last();
  // Adds one from the last byte upward, going on only while a byte wraps to zero: for
  // 2001:db8:0:ff::/64, bytes 15 to 7 wrap and byte 6 becomes 1, giving 2001:db8:0:100::.
  for (size_t i = next.size(); i-- > 0;) {
    if (++next[i] != 0) return next;
  }
  return std::nullopt;  // wrapped past ffff:...:ffff
}

// Holds only for an address whose host bits are zero, as parse_ipv6_prefix ensures; with one set,
// nothing would match.
bool Ipv6Prefix::contains(const Ipv6& other) const { return with_host_bits(other, length, false) == address; }

std::optional<Ipv6Prefix> parse_ipv6_prefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash >= kIpv6FieldSize) return std::nullopt;
  const std::optional<unsigned> length = prefix_length(text.substr(slash + 1));
  if (!length) return std::nullopt;
  char address_text[INET6_ADDRSTRLEN] = {};
  if (slash >= sizeof address_text) return std::nullopt;
  std::copy_n(text.data(), slash, address_text);
  Ipv6Prefix prefix;
  prefix.length = static_cast<uint8_t>(*length);
  if (inet_pton(AF_INET6, address_text, prefix.address.data()) != 1) return std::nullopt;
  // Only the text inet_ntop gives back for these bytes: one spelling per key.
  char again[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, prefix.address.data(), again, sizeof again) == nullptr ||
      std::string_view(again) != std::string_view(address_text))
    return std::nullopt;
  // 2001:db8::1/64 is refused here, not rounded down to its network.
  if (with_host_bits(prefix.address, prefix.length, false) != prefix.address) return std::nullopt;
  if (ipv4_mapped(prefix.address)) return std::nullopt;
  return prefix;
}

// Host bits are written as they stand: key_starting_at parses this text back to rule out lengths
// too short for its address.
std::string ipv6_prefix_text(const Ipv6Prefix& prefix) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, prefix.address.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix.length);
}

}  // namespace gvk::firewall
