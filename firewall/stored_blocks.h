// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The blocks the daemon has stored in its blacklist file, read for a restore
// of the packet filter's set. The file is the daemon's: 20-byte records (a
// 16-byte NUL-terminated dotted quad, then the seconds left as a 32-bit
// little-endian signed number) back to back, without header.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "firewall/dotted_quad.h"
#include "firewall/ipv6_prefix.h"

namespace gvk::firewall {

// The daemon's record: its address field, then the seconds left.
constexpr size_t kAddressFieldSize = kDottedQuadSize;
constexpr size_t kRecordSize = kAddressFieldSize + sizeof(int32_t);
// The daemon keeps no more records than this; a longer file is read this far.
constexpr size_t kMaxStoredRecords = 65536;

struct StoredBlock {
  Ipv4 address;
  int32_t seconds_left;
};

struct StoredBlocks {
  std::vector<StoredBlock> blocks;  // in file order, each address once
  size_t damaged = 0;               // records whose address is no canonical dotted quad
  bool truncated = false;           // records past kMaxStoredRecords were left unread
};

// The blocks of whole records in bytes read from the file; a trailing piece
// of a record is ignored. Of an address stored twice, the first record counts.
StoredBlocks parse_stored_blocks(std::span<const uint8_t> bytes);

struct ReadOutcome {
  bool ok = false;
  std::string error;  // why the file was not read, when !ok
  StoredBlocks stored;
};

// The IPv6 blacklist's record: a 44-byte NUL-terminated canonical "ADDR/LEN"
// (see ipv6_prefix.h), then the seconds left as above.
constexpr size_t kRecord6Size = kIpv6FieldSize + sizeof(int32_t);

struct StoredBlock6 {
  Ipv6Prefix prefix;
  int32_t seconds_left;
};

struct StoredBlocks6 {
  std::vector<StoredBlock6> blocks;  // in file order, no two overlapping
  size_t damaged = 0;                // records whose text is no canonical key
  bool truncated = false;
};

// As parse_stored_blocks. The set holds intervals that may not overlap, so of
// a prefix that overlaps one read before it (the same, or one inside the
// other) the first record counts, as of a duplicate.
StoredBlocks6 parse_stored_blocks6(std::span<const uint8_t> bytes);

struct ReadOutcome6 {
  bool ok = false;
  std::string error;
  StoredBlocks6 stored;
};

ReadOutcome6 read_stored_blocks6(const std::string& path);

// Reads the file read-only: a missing file holds no blocks; a link, a FIFO or
// anything but a regular file is refused, and so is a file that cannot be read.
ReadOutcome read_stored_blocks(const std::string& path);

}  // namespace gvk::firewall
