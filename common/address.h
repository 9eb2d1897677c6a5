// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Ipv4Address: the value of an IPv4 address, four bytes, from the decoder to
// the edges. Text ("a.b.c.d", the DottedQuad of the record and cache files, of
// log lines and of command arguments) is made only where a value leaves, and
// read only where it arrives, through parse() or from_field(); a text that is
// not canonical never becomes a value.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace gvk {

// A DottedQuad field: at most 15 characters and the NUL.
constexpr int kDottedQuadSize = 16;

// The text of an address, formatted once where it leaves as text.
struct DottedQuad {
  char text[kDottedQuadSize];
  [[nodiscard]] const char* c_str() const { return text; }
};

class Ipv4Address {
 public:
  constexpr Ipv4Address() = default;  // 0.0.0.0

  // The four bytes at bytes, in network order (as in an IPv4 header).
  static constexpr Ipv4Address from_network_bytes(const uint8_t* bytes) {
    return Ipv4Address(static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                       static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]));
  }
  static constexpr Ipv4Address from_host_order(uint32_t value) { return Ipv4Address(value); }

  // Only the canonical form that text() writes: four decimal components
  // 0..255 without leading zeros, joined by three dots, nothing before or
  // after. Anything else (a damaged record, a hostile argument) gives none.
  static std::optional<Ipv4Address> parse(std::string_view text);
  // A 16-byte address field read from disk: its NUL must lie inside the field
  // (a damaged field is never read past or cut short, which could turn it
  // into another address) and the text before it must be canonical.
  static std::optional<Ipv4Address> from_field(const char (&field)[kDottedQuadSize]);

  [[nodiscard]] constexpr uint32_t host_order() const { return value_; }
  // Component 0..3, most significant first: a.b.c.d is octet(0) .. octet(3).
  [[nodiscard]] constexpr uint8_t octet(int i) const { return static_cast<uint8_t>(value_ >> (24 - 8 * i)); }
  // The /24 network the address lies in: its first three components.
  [[nodiscard]] constexpr uint32_t network24() const { return value_ >> 8; }

  [[nodiscard]] DottedQuad text() const;
  // Writes text() into a field; the rest of the field is left as it was.
  void format(char (&out)[kDottedQuadSize]) const;

  friend constexpr auto operator<=>(Ipv4Address, Ipv4Address) = default;

 private:
  explicit constexpr Ipv4Address(uint32_t value) : value_(value) {}
  uint32_t value_ = 0;  // host order: comparisons and network prefixes are plain integer work
};

// Writes "%i.%i.%i.%i" of four address bytes in network order.
void format_dotted_quad(char (&out)[kDottedQuadSize], const uint8_t* bytes);

// What a block names: today one IPv4 address. The value holds a family, 16
// bytes and a prefix length, so an IPv6 address or prefix is one more kind of
// key, not another path through the queues and the records. network() is
// the unit that takes turns when blocks wait: the /24 of an IPv4 address.
class BlockKey {
 public:
  enum class Family : uint8_t { ipv4 = 4 };
  static constexpr size_t kBytes = 16;

  constexpr BlockKey() = default;  // 0.0.0.0/32
  constexpr BlockKey(Ipv4Address address) : prefix_(32) {  // NOLINT: every IPv4 address is a key
    for (int i = 0; i < 4; ++i) bytes_[i] = address.octet(i);
  }

  [[nodiscard]] constexpr Family family() const { return family_; }
  [[nodiscard]] constexpr int prefix_length() const { return prefix_; }
  // The IPv4 address of an IPv4 key of a whole address; none otherwise.
  [[nodiscard]] constexpr std::optional<Ipv4Address> ipv4() const {
    if (family_ != Family::ipv4 || prefix_ != 32) return std::nullopt;
    return Ipv4Address::from_network_bytes(bytes_);
  }
  // The key of the network that waiting blocks take turns by.
  [[nodiscard]] constexpr BlockKey network() const {
    BlockKey net = *this;
    net.prefix_ = prefix_ < 24 ? prefix_ : 24;
    for (size_t i = 3; i < kBytes; ++i) net.bytes_[i] = 0;
    return net;
  }
  // The argument of a firewall command and the text of log lines.
  [[nodiscard]] DottedQuad text() const;
  [[nodiscard]] size_t hash() const;

  friend constexpr auto operator<=>(const BlockKey&, const BlockKey&) = default;

 private:
  Family family_ = Family::ipv4;
  uint8_t prefix_ = 32;
  uint8_t bytes_[kBytes] = {};
};

// True exactly when parse() gives a value; false for nullptr.
bool is_dotted_quad(const char* text);

// True exactly when from_field() gives a value.
bool field_holds_dotted_quad(const char (&field)[kDottedQuadSize]);

}  // namespace gvk

template <>
struct std::hash<gvk::BlockKey> {
  size_t operator()(const gvk::BlockKey& k) const noexcept { return k.hash(); }
};

template <>
struct std::hash<gvk::Ipv4Address> {
  size_t operator()(gvk::Ipv4Address a) const noexcept { return std::hash<uint32_t>{}(a.host_order()); }
};
