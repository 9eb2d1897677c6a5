// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// What the fleet shares and where it lies in the engine. Every report is
// read from its reporter's own keys, which only that reporter's engine user
// may write: who reported a block is told by where it is stored, never by
// anything written inside it, so a forged notification or a host writing in
// another's name has nothing to change.
//
//   gvk:r:HOST:blocks   hash   KEY -> "END_UNIX RULECLASS"; the field "@" -> "PUBLISH_UNIX",
//                               written with every full publication: a hash
//                               without it has not been published since the
//                               engine started (empty engine), which is not
//                               the same as "this host blocks nothing"
//   gvk:r:HOST:feed     stream  op=block key=KEY end=END_UNIX class=RULECLASS
//                               op=unblock key=KEY
//                               op=resync  (the hash was rewritten whole: read it again)
//   gvk:admin:pardons   hash   KEY -> END_UNIX      (administrator only)
//   gvk:admin:distrust  hash   HOST -> SINCE_UNIX   (administrator only)
//   gvk:admin:feed      stream  op=pardon key=KEY end=END_UNIX | op=distrust host=HOST | op=trust host=HOST
//
// KEY is an address or a network prefix of either family in its one
// canonical text ("198.51.100.7", "198.51.100.0/24", "2001:db8::1",
// "2001:db8::/48").
#include <array>
#include <compare>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gvk::fleet {

// An address (a prefix of full length) or a network prefix, IPv4 or IPv6.
class Key {
 public:
  enum class Family : uint8_t { ipv4 = 4, ipv6 = 6 };

  // Only the canonical text that text() writes; the host bits of a prefix must be zero.
  static std::optional<Key> parse(std::string_view text);
  static Key ipv4(uint32_t host_order, int prefix = 32);
  static Key ipv6(const std::array<uint8_t, 16>& bytes, int prefix = 128);
  // A numeric address in any form inet_pton() takes ("::0001" too).
  static std::optional<Key> from_numeric(const std::string& address);

  [[nodiscard]] std::string text() const;
  [[nodiscard]] Family family() const { return family_; }
  [[nodiscard]] int prefix() const { return prefix_; }
  [[nodiscard]] bool is_address() const { return prefix_ == max_prefix(); }
  [[nodiscard]] int max_prefix() const { return family_ == Family::ipv4 ? 32 : 128; }
  // Address bytes in network order: 4 used for IPv4, 16 for IPv6.
  [[nodiscard]] const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // The IPv4 value in host order (only for IPv4).
  [[nodiscard]] uint32_t ipv4_host_order() const;
  // Same family, and every address of other lies in this one.
  [[nodiscard]] bool contains(const Key& other) const;
  // Same family and at least one address in common.
  [[nodiscard]] bool overlaps(const Key& other) const;

  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  Family family_ = Family::ipv4;
  uint8_t prefix_ = 32;
  std::array<uint8_t, 16> bytes_{};
};

// A host name as used in key names and ACL patterns: 1 to 64 of [A-Za-z0-9._-],
// so that no name can widen a pattern ("*", "?", "[") or reach into another's
// keys (":").
bool is_host_name(std::string_view name);

std::string blocks_key(std::string_view host);
std::string feed_key(std::string_view host);
inline constexpr std::string_view kPardonsKey = "gvk:admin:pardons";
inline constexpr std::string_view kDistrustKey = "gvk:admin:distrust";
inline constexpr std::string_view kAdminFeedKey = "gvk:admin:feed";
// The field of a blocks hash that marks a full publication.
inline constexpr std::string_view kPublishedField = "@";
// A feed keeps about this many entries; a reader that falls further behind
// re-reads the hash (see FleetLink's periodic resynchronisation).
inline constexpr long kFeedLength = 100000;

// A rule class: 1 to 32 of [A-Za-z0-9_-] (the name of the rule that blocked).
bool is_rule_class(std::string_view text);

// One host's report of one block.
struct Report {
  Key key;
  std::time_t end = 0;  // Unix time the block ends at
  std::string rule_class;
  friend bool operator==(const Report&, const Report&) = default;
};

// The value of a blocks hash field.
std::string format_report_value(std::time_t end, std::string_view rule_class);
// Gives none for anything format_report_value() cannot write.
std::optional<Report> parse_report(std::string_view key, std::string_view value);

// One entry of a reporter's feed.
struct FeedEntry {
  enum class Op { block, unblock, resync };
  Op op = Op::block;
  Report report;  // key (block, unblock), end and rule class (block)
};
using Fields = std::vector<std::pair<std::string, std::string>>;
Fields feed_fields(const FeedEntry& entry);
std::optional<FeedEntry> parse_feed_entry(const Fields& fields);

// One entry of the administrator's feed.
struct AdminEntry {
  enum class Op { pardon, distrust, trust };
  Op op = Op::pardon;
  Key key;              // pardon
  std::time_t end = 0;  // pardon: re-application refused until then
  std::string host;     // distrust, trust
};
Fields admin_fields(const AdminEntry& entry);
std::optional<AdminEntry> parse_admin_entry(const Fields& fields);

// Stream entry ids "MS-SEQ", compared as numbers.
bool stream_id_after(std::string_view a, std::string_view b);

}  // namespace gvk::fleet

template <>
struct std::hash<gvk::fleet::Key> {
  size_t operator()(const gvk::fleet::Key& k) const noexcept {
    size_t h = static_cast<size_t>(k.family()) * 131 + static_cast<size_t>(k.prefix());
    for (uint8_t b : k.bytes()) h = h * 1099511628211ULL + b;
    return h;
  }
};
