// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace gvk {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  size_t at = 0;
  uint32_t value = 0;
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (int component = 0; component < 4; ++component) {
    // The test itself steps over the dot, so at then stands on the component's first character.
    if (component > 0 && (at >= text.size() || text[at++] != '.')) return std::nullopt;
    if (!digit(at)) return std::nullopt;                        // no sign, no blank, no empty component
    if (text[at] == '0' && digit(at + 1)) return std::nullopt;  // no leading zero
    uint32_t part = 0;
    int digits = 0;
    for (; digit(at); ++at) {
      // Stopping at a fourth digit keeps part at 999 or less, so it cannot overflow before the
      // range check.
      if (++digits > 3) return std::nullopt;
      part = part * 10 + static_cast<uint32_t>(text[at] - '0');
    }
    if (part > 255) return std::nullopt;
    value = value << 8 | part;
  }
  // Whatever follows the fourth component, such as a blank, a newline or a fifth ".5", refuses the
  // whole text.
  if (at != text.size()) return std::nullopt;
  return Ipv4Address(value);
}

// The search for the NUL stays inside the array: a field without one is refused, not read past its
// end. Bytes after the first NUL are ignored.
std::optional<Ipv4Address> Ipv4Address::from_field(const char (&field)[kDottedQuadSize]) {
  const void* end = std::memchr(field, '\0', sizeof field);
  if (end == nullptr) return std::nullopt;
  return parse(std::string_view(field, static_cast<size_t>(static_cast<const char*>(end) - field)));
}

void Ipv4Address::format(char (&out)[kDottedQuadSize]) const {
  // Four components of at most three digits and three dots: 15 characters, always fits.
  char* p = out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = octet(i);
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // Testing v rather than the tens digit keeps an inner zero: 105 writes 1, then 10 % 10 = 0,
    // then 5.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p = '\0';
}

DottedQuad Ipv4Address::text() const {
  DottedQuad quad;
  format(quad.text);
  return quad;
}

std::optional<Ipv6Address> Ipv6Address::parse(std::string_view text) {
  // inet_pton() needs a terminated string, which a string_view need not be; this bound leaves room
  // in copy for the NUL.
  if (text.size() >= kIpv6TextSize) return std::nullopt;
  char copy[kIpv6TextSize];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  uint8_t bytes[kBytes];
  if (inet_pton(AF_INET6, copy, bytes) != 1) return std::nullopt;
  return from_network_bytes(bytes);
}

// Keeps the leading prefix_length bits and zeroes the rest; zero or a negative length clears the
// whole address.
Ipv6Address Ipv6Address::masked(int prefix_length) const {
  // Returning here also keeps whole at 15 or less, so the index below stays inside the array.
  if (prefix_length >= 128) return *this;
  Ipv6Address out = *this;
  const size_t whole = prefix_length <= 0 ? 0 : static_cast<size_t>(prefix_length) / 8;
  size_t clear_from = whole;
  if (const int bits = prefix_length - static_cast<int>(whole) * 8; bits > 0) {
    // For /60, whole is 7 and bits is 4: 0xff00 >> 4 is 0xff0, whose low byte 0xf0 keeps the upper
    // half of byte 7. Clearing then starts at byte 8.
    out.bytes_[whole] = static_cast<uint8_t>(out.bytes_[whole] & (0xff00 >> bits));
    ++clear_from;
  }
  std::memset(out.bytes_.data() + clear_from, 0, kBytes - clear_from);
  return out;
}

Ipv6Text Ipv6Address::text() const {
  Ipv6Text out{};
  if (inet_ntop(AF_INET6, bytes_.data(), out.text, sizeof out.text) == nullptr) out.text[0] = '\0';
  return out;
}

// Out-of-range lengths are clamped here, while parse_ipv6() refuses them. Masking gives all
// addresses of one network the same key bytes.
BlockKey BlockKey::ipv6(const Ipv6Address& address, int prefix_length) {
  if (prefix_length < kMinIpv6Prefix) prefix_length = kMinIpv6Prefix;
  if (prefix_length > kMaxIpv6Prefix) prefix_length = kMaxIpv6Prefix;
  BlockKey key;
  key.family_ = Family::ipv6;
  key.prefix_ = static_cast<uint8_t>(prefix_length);
  const Ipv6Address network = address.masked(prefix_length);
  std::memcpy(key.bytes_, network.bytes(), kBytes);
  return key;
}

std::optional<BlockKey> BlockKey::parse_ipv6(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view length_text = text.substr(slash + 1);
  if (length_text.empty() || length_text[0] == '0') return std::nullopt;  // no leading zero, no /0
  int length = 0;
  const char* end = length_text.data() + length_text.size();
  const auto [stop, error] = std::from_chars(length_text.data(), end, length);
  // from_chars() stops quietly at the first non-digit, so stop != end is what refuses "64x"; a
  // minus sign is read and then fails the range.
  if (error != std::errc() || stop != end || length < kMinIpv6Prefix || length > kMaxIpv6Prefix)
    return std::nullopt;
  const std::optional<Ipv6Address> address = Ipv6Address::parse(text.substr(0, slash));
  // The mapped form names an IPv4 address, never an IPv6 key; host bits
  // set or a text other than inet_ntop's would give two records one key.
  if (!address || address->ipv4_mapped() || address->masked(length) != *address) return std::nullopt;
  // "2001:DB8::" parses, but inet_ntop() prints it in lower case, so that spelling is refused.
  if (std::string_view(address->text().c_str()) != text.substr(0, slash)) return std::nullopt;
  return ipv6(*address, length);
}

std::optional<BlockKey> BlockKey::from_ipv6_field(const char (&field)[kKeyTextSize]) {
  const void* end = std::memchr(field, '\0', sizeof field);
  if (end == nullptr) return std::nullopt;
  return parse_ipv6(std::string_view(field, static_cast<size_t>(static_cast<const char*>(end) - field)));
}

KeyText BlockKey::text() const {
  KeyText out{};
  if (family_ == Family::ipv6) {
    const Ipv6Text address = ipv6_network().text();
    std::snprintf(out.text, sizeof out.text, "%s/%i", address.c_str(), static_cast<int>(prefix_));
    return out;
  }
  // An IPv4 key is written as its address; the /24 of network() is written
  // as its first address, which only reports and never commands see.
  const DottedQuad quad = Ipv4Address::from_network_bytes(bytes_).text();
  std::memcpy(out.text, quad.text, sizeof quad.text);
  return out;
}

// Family and prefix length seed the value, so networks with equal bytes but different lengths
// start apart. The whole byte array is mixed in, including what an IPv4 key does not use, so equal
// keys must agree there too.
size_t BlockKey::hash() const {
  uint64_t h = static_cast<uint64_t>(family_) << 8 | prefix_;
  for (const uint8_t b : bytes_) h = h * 1099511628211ULL ^ b;
  return static_cast<size_t>(h);
}

// bytes must point to four readable bytes, highest octet first.
void format_dotted_quad(char (&out)[kDottedQuadSize], const uint8_t* bytes) {
  Ipv4Address::from_network_bytes(bytes).format(out);
}

// The null test has to come first: building a string_view from a null pointer is undefined.
bool is_dotted_quad(const char* text) { return text != nullptr && Ipv4Address::parse(text).has_value(); }

bool field_holds_dotted_quad(const char (&field)[kDottedQuadSize]) {
  return Ipv4Address::from_field(field).has_value();
}

}  // namespace gvk
