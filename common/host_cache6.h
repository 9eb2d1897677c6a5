// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The host-name cache of IPv6 sources: a tree of its own below its root, a
// file per /64 network, at AAAA/BBBB/CCCCDDDD (the network's first four
// 16-bit groups in lowercase hex, four digits each; the file holds the /64's
// sources), each an array of 112-byte HostRecord6s. The locking, the look-up
// marks and the care of the IPv4 cache (host_cache.h) apply unchanged.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/coarse_clock.h"
#include "common/host_cache.h"
#include "common/record_file.h"
#include "common/unique_fd.h"

namespace gvk {

// An IPv6 address's text as inet_ntop writes it (at most 45 characters) and
// its NUL, padded to a round size.
constexpr size_t kIpv6TextFieldSize = 48;

struct HostRecord6 {
  char address[kIpv6TextFieldSize];  // canonical inet_ntop text, NUL-terminated
  char host_name[kHostNameSize];     // as in HostRecord
};
static_assert(sizeof(HostRecord6) == 112);
static_assert(std::is_trivially_copyable_v<HostRecord6>);

using Ipv6Bytes = std::array<uint8_t, 16>;

// The address of a text that is exactly what inet_ntop writes for it; no
// IPv4-mapped address (that is an IPv4 source). Anything else gives nothing.
std::optional<Ipv6Bytes> parse_ipv6_text(std::string_view text);
std::string ipv6_text(std::span<const uint8_t, 16> address);
// The address of a record's field: NUL-terminated canonical text, or nothing.
std::optional<Ipv6Bytes> ipv6_of_field(const char (&field)[kIpv6TextFieldSize]);

// Opens root/AAAA/BBBB, the directory of the address's file, as
// open_network_directory does for IPv4.
UniqueFd open_network_directory6(const std::string& root, std::span<const uint8_t, 16> address, bool create);

class HostCache6 {
 public:
  HostCache6(std::string cache_root, ReverseLookup lookup);

  [[nodiscard]] std::string cache_file_path(std::span<const uint8_t, 16> address) const;
  [[nodiscard]] int cache_has_address(std::span<const uint8_t, 16> address) const;
  // out (at least kHostNameSize bytes) gets the cached name, or empty text:
  // what the host-name rules ask, with the 16 bytes of the source.
  char* cache_lookup_name(char* out, std::span<const uint8_t, 16> address) const;
  // As HostCache's: the lookup gets the address's inet_ntop text.
  Resolved refresh_host_name(char* field, std::span<const uint8_t, 16> address) const;
  void cache_insert(std::span<const uint8_t, 16> address) const;

  [[nodiscard]] const std::string& root() const { return root_; }
  void set_recheck_interval(RecheckInterval interval) { recheck_ns_ = interval.count(); }

 private:
  // As HostCache's views: one per /64 file read lately.
  using FileView = cache_files::FileView<HostRecord6, uint64_t>;  // keyed by the last 64 bits
  // The record in the view, valid until the next look-up.
  [[nodiscard]] const HostRecord6* find(std::span<const uint8_t, 16> address) const;
  const FileView* current_view(std::span<const uint8_t, 16> address) const;

  std::string root_;
  ReverseLookup lookup_;
  int64_t recheck_ns_ = 0;
  mutable cache_files::FileViews<HostRecord6, uint64_t, uint64_t> views_;  // key: the /64 network of the file
};

}  // namespace gvk
