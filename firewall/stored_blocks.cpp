// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/stored_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <unordered_set>

#include "common/safe_open.h"
#include "common/unique_fd.h"

namespace gvk::firewall {

namespace {

int32_t little_endian_int32(const uint8_t* p) {
  const uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  int32_t value;
  std::memcpy(&value, &u, sizeof value);
  return value;
}

// Up to max_bytes of the file, read as read_stored_blocks says; an error
// leaves why in error.
bool read_bytes(const std::string& path, size_t max_bytes, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  // Never through a link, never held by a FIFO in the file's place, only a
  // regular file: the daemons' own way of opening their data files.
  const OpenedFile file = open_regular_file(path.c_str(), O_RDONLY, Links::refused);
  if (!file) {
    if (file.error == ENOENT) return true;  // nothing stored yet
    error = path + ": " + file.reason();
    return false;
  }
  const UniqueFd& fd = file.fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const size_t wanted = std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes);
  bytes.resize(wanted);
  size_t got = 0;
  while (got < wanted) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, wanted - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;  // shrunk while read: what was read is whole records or a piece
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return true;
}

}  // namespace

StoredBlocks parse_stored_blocks(std::span<const uint8_t> bytes) {
  StoredBlocks stored;
  size_t records = bytes.size() / kRecordSize;
  if (records > kMaxStoredRecords) {
    records = kMaxStoredRecords;
    stored.truncated = true;
  }
  std::unordered_set<uint32_t> seen;
  seen.reserve(records);
  stored.blocks.reserve(records);
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* record = bytes.data() + i * kRecordSize;
    char field[kAddressFieldSize];
    std::memcpy(field, record, sizeof field);
    const std::optional<Ipv4Address> address = Ipv4Address::from_field(field);
    if (!address) {
      ++stored.damaged;
      continue;
    }
    if (!seen.insert(address->host_order()).second) continue;
    stored.blocks.push_back({ipv4_of(*address), little_endian_int32(record + kAddressFieldSize)});
  }
  return stored;
}

ReadOutcome read_stored_blocks(const std::string& path) {
  ReadOutcome outcome;
  std::vector<uint8_t> bytes;
  // One byte more than the records taken, so that a longer file is told.
  if (!read_bytes(path, kMaxStoredRecords * kRecordSize + 1, bytes, outcome.error)) return outcome;
  outcome.stored = parse_stored_blocks(bytes);
  outcome.ok = true;
  return outcome;
}

StoredBlocks6 parse_stored_blocks6(std::span<const uint8_t> bytes) {
  StoredBlocks6 stored;
  size_t records = bytes.size() / kRecord6Size;
  if (records > kMaxStoredRecords) {
    records = kMaxStoredRecords;
    stored.truncated = true;
  }
  // The prefixes taken, first address to last; prefixes either nest or are
  // apart, so only the neighbours of a new one can overlap it.
  std::map<Ipv6, Ipv6> taken;
  stored.blocks.reserve(records);
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* record = bytes.data() + i * kRecord6Size;
    const void* nul = std::memchr(record, '\0', kIpv6FieldSize);
    const std::optional<Ipv6Prefix> prefix =
        nul == nullptr ? std::nullopt
                       : parse_ipv6_prefix(std::string_view(reinterpret_cast<const char*>(record),
                                                            static_cast<size_t>(static_cast<const uint8_t*>(nul) - record)));
    if (!prefix) {
      ++stored.damaged;
      continue;
    }
    const Ipv6 first = prefix->address;
    const Ipv6 last = prefix->last();
    auto after = taken.lower_bound(first);
    if (after != taken.end() && after->first <= last) continue;
    if (after != taken.begin() && std::prev(after)->second >= first) continue;
    taken.emplace(first, last);
    stored.blocks.push_back({*prefix, little_endian_int32(record + kIpv6FieldSize)});
  }
  return stored;
}

ReadOutcome6 read_stored_blocks6(const std::string& path) {
  ReadOutcome6 outcome;
  std::vector<uint8_t> bytes;
  if (!read_bytes(path, kMaxStoredRecords * kRecord6Size + 1, bytes, outcome.error)) return outcome;
  outcome.stored = parse_stored_blocks6(bytes);
  outcome.ok = true;
  return outcome;
}

}  // namespace gvk::firewall
