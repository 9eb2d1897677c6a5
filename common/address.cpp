// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/address.h"

#include <cstring>

namespace gvk {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  size_t at = 0;
  uint32_t value = 0;
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (int component = 0; component < 4; ++component) {
    if (component > 0 && (at >= text.size() || text[at++] != '.')) return std::nullopt;
    if (!digit(at)) return std::nullopt;                        // no sign, no blank, no empty component
    if (text[at] == '0' && digit(at + 1)) return std::nullopt;  // no leading zero
    uint32_t part = 0;
    int digits = 0;
    for (; digit(at); ++at) {
      if (++digits > 3) return std::nullopt;
      part = part * 10 + static_cast<uint32_t>(text[at] - '0');
    }
    if (part > 255) return std::nullopt;
    value = value << 8 | part;
  }
  if (at != text.size()) return std::nullopt;
  return Ipv4Address(value);
}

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

DottedQuad BlockKey::text() const {
  // An IPv4 key is written as its address; the /24 of network() is written
  // as its first address, which only reports and never commands see.
  return Ipv4Address::from_network_bytes(bytes_).text();
}

size_t BlockKey::hash() const {
  uint64_t h = static_cast<uint64_t>(family_) << 8 | prefix_;
  for (const uint8_t b : bytes_) h = h * 1099511628211ULL ^ b;
  return static_cast<size_t>(h);
}

void format_dotted_quad(char (&out)[kDottedQuadSize], const uint8_t* bytes) {
  Ipv4Address::from_network_bytes(bytes).format(out);
}

bool is_dotted_quad(const char* text) { return text != nullptr && Ipv4Address::parse(text).has_value(); }

bool field_holds_dotted_quad(const char (&field)[kDottedQuadSize]) {
  return Ipv4Address::from_field(field).has_value();
}

}  // namespace gvk
