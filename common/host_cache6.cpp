// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/host_cache6.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gvk {

using namespace cache_files;

namespace {

constexpr size_t kHostNameMax = sizeof(HostRecord6::host_name) - 1;

uint64_t big_endian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

uint64_t network64(std::span<const uint8_t, 16> address) { return big_endian64(address.data()); }
uint64_t interface64(std::span<const uint8_t, 16> address) { return big_endian64(address.data() + 8); }

std::string group(std::span<const uint8_t, 16> address, size_t first_byte, size_t bytes) {
  std::string out;
  // Two hex digits and the NUL.
  char digits[3];
  for (size_t i = first_byte; i < first_byte + bytes; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", address[i]);
    out += digits;
  }
  return out;
}

// The file's name in its directory: the /64's third and fourth groups.
std::string file_name(std::span<const uint8_t, 16> address) { return group(address, 4, 4); }

// Reads the file itself rather than a view, so cache_insert can trust the answer while it holds
// the exclusive lock.
std::optional<HostRecord6> find_record(int fd, std::span<const uint8_t, 16> address) {
  for (const HostRecord6& record : read_whole_records<HostRecord6>(fd)) {
    const std::optional<Ipv6Bytes> stored = ipv6_of_field(record.address);
    if (stored && std::equal(stored->begin(), stored->end(), address.begin())) return record;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Ipv6Bytes> parse_ipv6_text(std::string_view text) {
  char copy[INET6_ADDRSTRLEN] = {};
  // A text that fills the buffer is refused, so the copy keeps a terminating NUL.
  if (text.empty() || text.size() >= sizeof copy) return std::nullopt;
  std::copy(text.begin(), text.end(), copy);
  Ipv6Bytes address{};
  if (inet_pton(AF_INET6, copy, address.data()) != 1) return std::nullopt;
  // The round trip leaves one spelling per address: 2001:DB8::1 parses but prints as 2001:db8::1,
  // so it is refused.
  if (ipv6_text(address) != text) return std::nullopt;
  const bool mapped = std::all_of(address.begin(), address.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      address[10] == 0xff && address[11] == 0xff;
  if (mapped) return std::nullopt;
  return address;
}

std::string ipv6_text(std::span<const uint8_t, 16> address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return text;
}

std::optional<Ipv6Bytes> ipv6_of_field(const char (&field)[kIpv6TextFieldSize]) {
  // The search stops at the field's end, so a damaged record without a NUL is not read past its
  // bounds.
  const void* end = std::memchr(field, '\0', sizeof field);
  if (end == nullptr) return std::nullopt;
  return parse_ipv6_text(std::string_view(field, static_cast<size_t>(static_cast<const char*>(end) - field)));
}

UniqueFd open_network_directory6(const std::string& root, std::span<const uint8_t, 16> address, bool create) {
  const std::string components[] = {group(address, 0, 2), group(address, 2, 2)};
  return open_directory_below(root, components, create);
}

HostCache6::HostCache6(std::string cache_root, ReverseLookup lookup)
    : root_(std::move(cache_root)), lookup_(std::move(lookup)) {}

std::string HostCache6::cache_file_path(std::span<const uint8_t, 16> address) const {
  return root_ + "/" + group(address, 0, 2) + "/" + group(address, 2, 2) + "/" + file_name(address);
}

const HostCache6::FileView* HostCache6::current_view(std::span<const uint8_t, 16> address) const {
  const uint64_t network = network64(address);
  return views_.current(network, coarse_monotonic_ns(), recheck_ns_, [&](FileView& v, int64_t now) {
    const std::string name = file_name(address);
    // A record of another network (the file was written by hand) is never
    // this file's source.
    read_view(
        v, now, cache_file_path(address), [&] { return open_network_directory6(root_, address, false); },
        name.c_str(), [network](const HostRecord6& record) -> std::optional<uint64_t> {
          const std::optional<Ipv6Bytes> stored = ipv6_of_field(record.address);
          if (!stored || network64(*stored) != network) return std::nullopt;
          return interface64(*stored);
        });
  });
}

const HostRecord6* HostCache6::find(std::span<const uint8_t, 16> address) const {
  const FileView* view = current_view(address);
  const auto hit = view->first.find(interface64(address));
  if (hit == view->first.end()) return nullptr;
  return &view->records[hit->second];
}

int HostCache6::cache_has_address(std::span<const uint8_t, 16> address) const { return find(address) != nullptr ? 1 : 0; }

char* HostCache6::cache_lookup_name(char* out, std::span<const uint8_t, 16> address) const {
  out[0] = '\0';
  if (const HostRecord6* record = find(address)) {
    const size_t n = strnlen(record->host_name, kHostNameMax);
    if (!printable_name(std::string_view(record->host_name, n))) return out;
    std::memcpy(out, record->host_name, n);
    out[n] = '\0';
  }
  return out;
}

Resolved HostCache6::refresh_host_name(char* field, std::span<const uint8_t, 16> address) const {
  const ReverseAnswer answer = lookup_(ipv6_text(address).c_str());
  // A failed lookup leaves the field as it was, while an answer without a usable name clears it.
  if (answer.failed) return Resolved::failed;
  if (answer.name.empty() || !printable_name(answer.name)) {
    store_host_name(field, {});
    return Resolved::no_name;
  }
  store_host_name(field, answer.name);
  return Resolved::name;
}

void HostCache6::cache_insert(std::span<const uint8_t, 16> address) const {
  if (cache_has_address(address)) return;
  HostRecord6 record{};
  const std::string text = ipv6_text(address);
  std::memcpy(record.address, text.data(), std::min(text.size(), sizeof record.address - 1));
  store_host_name(record.host_name, {});
  // The result can be ignored: the field was cleared above, so both a failure and no name leave it
  // empty.
  refresh_host_name(record.host_name, address);
  if (record.host_name[0] == '\0') return;  // no name: leave no trace in the tree

  const UniqueFd dir = open_network_directory6(root_, address, true);
  if (!dir) return;
  const std::string name = file_name(address);
  LockedCacheFile file = open_cache_file_at(dir.get(), name.c_str(), O_RDWR | O_CREAT, LOCK_EX);
  if (file.result != CacheFileOpen::opened) return;
  // Another process may have added the address since the view was checked; searching again under
  // the lock prevents a duplicate.
  if (find_record(file.fd.get(), address)) return;
  if (!append_record(file.fd.get(), record)) return;
  // The new record's file counts as just looked up; the mtime stays as the append set it.
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ::futimens(file.fd.get(), times);
}

}  // namespace gvk
