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

// Reads the file read-only: a missing file holds no blocks; a link, a FIFO or
// anything but a regular file is refused, and so is a file that cannot be read.
ReadOutcome read_stored_blocks(const std::string& path);

}  // namespace gvk::firewall
