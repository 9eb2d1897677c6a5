// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Ipv4Address: the value of an IPv4 address, four bytes, from the decoder to
// the edges. Text ("a.b.c.d", the DottedQuad of the record and cache files, of
// log lines and of command arguments) is made only where a value leaves, and
// read only where it arrives, through parse() or from_field(); a text that is
// not canonical never becomes a value.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The text of an IPv6 address: at most 45 characters and the NUL (inet_ntop's bound).
constexpr int kIpv6TextSize = 46;
struct Ipv6Text {
  char text[kIpv6TextSize];
  [[nodiscard]] const char* c_str() const { return text; }
};

// Ipv6Address: the 16 bytes of an IPv6 address in network order, from the
// decoder to the edges, as Ipv4Address is for IPv4.
class Ipv6Address {
 public:
  static constexpr size_t kBytes = 16;
  constexpr Ipv6Address() = default;  // ::

  static constexpr Ipv6Address from_network_bytes(const uint8_t* bytes) {
    Ipv6Address a;
    for (size_t i = 0; i < kBytes; ++i) a.bytes_[i] = bytes[i];
    return a;
  }
  // Any text inet_pton() takes (what an administrator writes); none otherwise.
  static std::optional<Ipv6Address> parse(std::string_view text);

  [[nodiscard]] constexpr const uint8_t* bytes() const { return bytes_.data(); }
  [[nodiscard]] constexpr uint8_t byte(size_t i) const { return bytes_[i]; }
  [[nodiscard]] constexpr bool is_unspecified() const { return *this == Ipv6Address(); }
  [[nodiscard]] constexpr bool is_multicast() const { return bytes_[0] == 0xff; }
  [[nodiscard]] constexpr bool is_link_local() const { return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80; }
  [[nodiscard]] constexpr bool is_loopback() const {
    for (size_t i = 0; i < kBytes - 1; ++i)
      if (bytes_[i] != 0) return false;
    return bytes_[kBytes - 1] == 1;
  }
  // The IPv4 address of the mapped form ::ffff:a.b.c.d; none for any other.
  // Asked of every IPv6 datagram: ::ffff:0:0/96 read as two words, here
  // where the compiler sees it (a call of memcmp() cost a tenth of a datagram).
  [[nodiscard]] std::optional<Ipv4Address> ipv4_mapped() const {
    static constexpr uint8_t kMappedWord[4] = {0, 0, 0xff, 0xff};
    uint64_t head = 0;
    uint32_t word = 0, mapped = 0;
    std::memcpy(&head, bytes_.data(), sizeof head);
    std::memcpy(&word, bytes_.data() + 8, sizeof word);
    std::memcpy(&mapped, kMappedWord, sizeof mapped);
    if (head != 0 || word != mapped) return std::nullopt;
    return Ipv4Address::from_network_bytes(bytes_.data() + 12);
  }
  // The address with every bit past the first prefix_length cleared.
  [[nodiscard]] Ipv6Address masked(int prefix_length) const;
  // Whether the address lies in network/prefix_length.
  [[nodiscard]] bool in(const Ipv6Address& network, int prefix_length) const {
    return masked(prefix_length) == network.masked(prefix_length);
  }

  // inet_ntop()'s text (lowercase, the longest run of zero groups compressed).
  [[nodiscard]] Ipv6Text text() const;

  friend constexpr auto operator<=>(const Ipv6Address&, const Ipv6Address&) = default;

 private:
  std::array<uint8_t, kBytes> bytes_{};
};

// The text of a block key: a DottedQuad for an IPv4 address, "ADDR/LEN" for
// an IPv6 key (at most 39 + 4 characters and the NUL).
constexpr int kKeyTextSize = 44;
struct KeyText {
  char text[kKeyTextSize];
  [[nodiscard]] const char* c_str() const { return text; }
};

// What a block names: one IPv4 address, or an IPv6 network (a /48 .. /128,
// host bits zero). The value holds a family, 16 bytes and a prefix length, so
// both travel the same queues and runner. network() is the unit that takes
// turns when blocks wait: the /24 of an IPv4 address, the /48 of an IPv6 key
// (a site's allocation; one site's many /64s still wait behind one another).
class BlockKey {
 public:
  enum class Family : uint8_t { ipv4 = 4, ipv6 = 6 };
  static constexpr size_t kBytes = 16;
  static constexpr int kMinIpv6Prefix = 48;
  static constexpr int kMaxIpv6Prefix = 128;

  constexpr BlockKey() = default;  // 0.0.0.0/32
  constexpr BlockKey(Ipv4Address address) : prefix_(32) {  // NOLINT: every IPv4 address is a key
    for (int i = 0; i < 4; ++i) bytes_[i] = address.octet(i);
  }
  // The IPv6 network of the address with that prefix length (clamped to 48..128).
  static BlockKey ipv6(const Ipv6Address& address, int prefix_length);
  // Only the canonical record text "ADDR/LEN" (inet_ntop's text of the
  // network with host bits zero, LEN 48..128 in decimal without leading
  // zeros); none for anything else, an IPv4-mapped address included.
  static std::optional<BlockKey> parse_ipv6(std::string_view text);
  // A 44-byte field read from disk: its NUL must lie inside the field.
  static std::optional<BlockKey> from_ipv6_field(const char (&field)[kKeyTextSize]);

  [[nodiscard]] constexpr bool is_ipv6() const { return family_ == Family::ipv6; }
  // The network address of an IPv6 key.
  [[nodiscard]] Ipv6Address ipv6_network() const { return Ipv6Address::from_network_bytes(bytes_); }
  // Whether an IPv6 key's network holds the address.
  [[nodiscard]] bool holds(const Ipv6Address& address) const {
    return is_ipv6() && address.masked(prefix_) == ipv6_network();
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
    const size_t whole = family_ == Family::ipv6 ? 6 : 3;
    const auto unit = static_cast<uint8_t>(family_ == Family::ipv6 ? 48 : 24);
    net.prefix_ = prefix_ < unit ? prefix_ : unit;
    for (size_t i = whole; i < kBytes; ++i) net.bytes_[i] = 0;
    return net;
  }
  // The argument of a firewall command and the text of log lines: the
  // DottedQuad of an IPv4 key, "ADDR/LEN" of an IPv6 one.
  [[nodiscard]] KeyText text() const;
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
struct std::hash<gvk::Ipv6Address> {
  size_t operator()(const gvk::Ipv6Address& a) const noexcept {
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < gvk::Ipv6Address::kBytes; ++i) h = (h ^ a.byte(i)) * 1099511628211ULL;
    return static_cast<size_t>(h);
  }
};

template <>
struct std::hash<gvk::Ipv4Address> {
  size_t operator()(gvk::Ipv4Address a) const noexcept { return std::hash<uint32_t>{}(a.host_order()); }
};
