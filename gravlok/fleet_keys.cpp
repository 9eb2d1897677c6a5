// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/fleet_keys.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/address.h"

namespace gvk::fleet {
namespace {

// Turns the fleet's keys, reports and feed entries into text and back. Key::parse() is the gate
// for key text: it builds a Key, then accepts it only if text() gives the same characters again.
// parse_report() builds on it for hash values, and the feed parsers check their fields through the
// same helpers, so a malformed entry gives none instead of a partly filled one. The code keeps no
// state between calls; stream_id_after() orders the positions in a feed.
std::optional<long long> parse_decimal(std::string_view text, long long max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) return std::nullopt;
  return value;
}

bool host_bits_clear(const std::array<uint8_t, 16>& bytes, int prefix, int max_prefix) {
  for (int bit = prefix; bit < max_prefix; ++bit)
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  return true;
}

// Whether the first bits of a and b are equal.
bool same_leading_bits(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int bit = 0; bit < bits; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

// The ranges are spelled out so that the locale has no say in what counts as a letter. Empty text
// is refused; dots are let through for host names but not for rule classes.
bool all_of_chars(std::string_view text, size_t max, bool dots) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [dots](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           (dots && c == '.');
  });
}

// The first field of that name wins if it occurs twice. The pointer leads into fields and is good
// only as long as they live unchanged.
const std::string* field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace

Key Key::ipv4(uint32_t host_order, int prefix) {
  Key k;
  k.family_ = Family::ipv4;
  k.prefix_ = static_cast<uint8_t>(prefix);
  for (int i = 0; i < 4; ++i) k.bytes_[i] = static_cast<uint8_t>(host_order >> (24 - 8 * i));
  return k;
}

Key Key::ipv6(const std::array<uint8_t, 16>& bytes, int prefix) {
  Key k;
  k.family_ = Family::ipv6;
  k.prefix_ = static_cast<uint8_t>(prefix);
  k.bytes_ = bytes;
  return k;
}

// The result is a full-length key, and its text() is canonical whatever form came in: "::0001"
// gives "::1".
std::optional<Key> Key::from_numeric(const std::string& address) {
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1)
    return ipv4(static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3]);
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) return ipv6(bytes);
  return std::nullopt;
}

// The bytes are widened before the shift, since a first byte of 128 or more shifted by 24 would
// not fit a signed int.
uint32_t Key::ipv4_host_order() const {
  return static_cast<uint32_t>(bytes_[0]) << 24 | static_cast<uint32_t>(bytes_[1]) << 16 |
         static_cast<uint32_t>(bytes_[2]) << 8 | bytes_[3];
}

std::optional<Key> Key::parse(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  std::optional<long long> prefix;
  if (slash != std::string_view::npos) {
    // 128 is the bound for either family here; the IPv4 branch narrows it to 32. A slash with
    // nothing after it is refused.
    prefix = parse_decimal(text.substr(slash + 1), 128);
    if (!prefix) return std::nullopt;
  }
  Key key;
  if (address.find(':') == std::string_view::npos) {
    const auto v4 = Ipv4Address::parse(address);
    if (!v4 || prefix.value_or(32) > 32) return std::nullopt;
    key = ipv4(v4->host_order(), static_cast<int>(prefix.value_or(32)));
  } else {
    // inet_pton() needs a terminated string, which a string_view does not promise. The length
    // check leaves room for the final zero in the buffer.
    if (address.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN];
    std::memcpy(buffer, address.data(), address.size());
    buffer[address.size()] = '\0';
    std::array<uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, buffer, bytes.data()) != 1) return std::nullopt;
    key = ipv6(bytes, static_cast<int>(prefix.value_or(128)));
  }
  if (!host_bits_clear(key.bytes_, key.prefix_, key.max_prefix())) return std::nullopt;
  // One text per key: "010.0.0.1", "2001:DB8::1" and "1.2.3.4/32" are refused.
  if (key.text() != text) return std::nullopt;
  return key;
}

std::string Key::text() const {
  std::string out;
  if (family_ == Family::ipv4) {
    out = Ipv4Address::from_host_order(ipv4_host_order()).text().c_str();
  } else {
    char buffer[INET6_ADDRSTRLEN];
    out = inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer) ? buffer : "";
  }
  if (!is_address()) out += "/" + std::to_string(prefix_);
  return out;
}

bool Key::contains(const Key& other) const {
  return family_ == other.family_ && prefix_ <= other.prefix_ && same_leading_bits(bytes_, other.bytes_, prefix_);
}

// Two prefixes are either nested or apart, so testing containment both ways finds every overlap.
bool Key::overlaps(const Key& other) const { return contains(other) || other.contains(*this); }

bool is_host_name(std::string_view name) { return all_of_chars(name, 64, true); }
bool is_rule_class(std::string_view text) { return all_of_chars(text, 32, false); }

std::string blocks_key(std::string_view host) { return "gvk:r:" + std::string(host) + ":blocks"; }
std::string feed_key(std::string_view host) { return "gvk:r:" + std::string(host) + ":feed"; }

std::string format_report_value(std::time_t end, std::string_view rule_class) {
  return std::to_string(end) + " " + std::string(rule_class);
}

std::optional<Report> parse_report(std::string_view key, std::string_view value) {
  const auto k = Key::parse(key);
  // The split is at the first blank, and a class may hold none: "1700000000 BP x" leaves "BP x" as
  // the class and is refused.
  const size_t blank = value.find(' ');
  if (!k || blank == std::string_view::npos) return std::nullopt;
  const auto end = parse_decimal(value.substr(0, blank), 1LL << 40);
  const std::string_view rule_class = value.substr(blank + 1);
  if (!end || !is_rule_class(rule_class)) return std::nullopt;
  return Report{*k, static_cast<std::time_t>(*end), std::string(rule_class)};
}

Fields feed_fields(const FeedEntry& entry) {
  switch (entry.op) {
    case FeedEntry::Op::block:
      return {{"op", "block"},
              {"key", entry.report.key.text()},
              {"end", std::to_string(entry.report.end)},
              {"class", entry.report.rule_class}};
    case FeedEntry::Op::unblock:
      return {{"op", "unblock"}, {"key", entry.report.key.text()}};
    // resync carries no key, so it leaves the switch for the return below it.
    case FeedEntry::Op::resync:
      break;
  }
  return {{"op", "resync"}};
}

std::optional<FeedEntry> parse_feed_entry(const Fields& fields) {
  const std::string* op = field(fields, "op");
  if (!op) return std::nullopt;
  // Tested before the key is looked up, because a resync entry has none.
  if (*op == "resync") return FeedEntry{FeedEntry::Op::resync, {}};
  const std::string* key = field(fields, "key");
  if (!key) return std::nullopt;
  if (*op == "unblock") {
    const auto k = Key::parse(*key);
    if (!k) return std::nullopt;
    return FeedEntry{FeedEntry::Op::unblock, Report{*k, 0, {}}};
  }
  const std::string* end = field(fields, "end");
  const std::string* rule_class = field(fields, "class");
  if (*op != "block" || !end || !rule_class) return std::nullopt;
  // The two fields are joined into the form of a hash value, so that a block from the feed passes
  // the same checks as one read from the hash.
  const auto report = parse_report(*key, *end + " " + *rule_class);
  if (!report) return std::nullopt;
  return FeedEntry{FeedEntry::Op::block, *report};
}

Fields admin_fields(const AdminEntry& entry) {
  switch (entry.op) {
    case AdminEntry::Op::pardon:
      return {{"op", "pardon"}, {"key", entry.key.text()}, {"end", std::to_string(entry.end)}};
    case AdminEntry::Op::distrust:
      return {{"op", "distrust"}, {"host", entry.host}};
    case AdminEntry::Op::trust:
      break;
  }
  return {{"op", "trust"}, {"host", entry.host}};
}

std::optional<AdminEntry> parse_admin_entry(const Fields& fields) {
  const std::string* op = field(fields, "op");
  if (!op) return std::nullopt;
  if (*op == "distrust" || *op == "trust") {
    const std::string* host = field(fields, "host");
    if (!host || !is_host_name(*host)) return std::nullopt;
    return AdminEntry{*op == "trust" ? AdminEntry::Op::trust : AdminEntry::Op::distrust, {}, 0, *host};
  }
  const std::string* key = field(fields, "key");
  const std::string* end = field(fields, "end");
  if (*op != "pardon" || !key || !end) return std::nullopt;
  const auto k = Key::parse(*key);
  // The end has the same upper bound, 2 to the power of 40, as in a report.
  const auto e = parse_decimal(*end, 1LL << 40);
  if (!k || !e) return std::nullopt;
  return AdminEntry{AdminEntry::Op::pardon, *k, static_cast<std::time_t>(*e), {}};
}

// Compared as text "9-1" would come after "10-0"; as numbers it comes before. The milliseconds
// decide and the sequence breaks ties; equal ids give false. A missing sequence counts as 0, and
// so does a part that cannot be read, which makes an empty id equal to "0-0".
bool stream_id_after(std::string_view a, std::string_view b) {
  auto split = [](std::string_view id) {
    const size_t dash = id.find('-');
    const auto ms = parse_decimal(id.substr(0, dash), INT64_MAX);
    const auto seq = dash == std::string_view::npos ? std::optional<long long>(0)
                                                    : parse_decimal(id.substr(dash + 1), INT64_MAX);
    return std::pair(ms.value_or(0), seq.value_or(0));
  };
  return split(a) > split(b);
}

}  // namespace gvk::fleet
