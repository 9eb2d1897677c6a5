// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Record files written and read back by hand in tests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/host_cache.h"
#include "gravlok/gravlok.h"
#include "support/temp_dir.h"

namespace gvk::test {

using Entry = std::pair<std::string, int32_t>;  // address, seconds_left
using Entries = std::vector<Entry>;

// The bytes of a TimedAddress file holding these records.
inline std::string encode(const Entries& entries) {
  std::string bytes;
  for (const auto& [address, seconds] : entries) {
    TimedAddress record{};
    std::memcpy(record.address, address.c_str(), std::min(address.size(), sizeof record.address));
    record.seconds_left = seconds;
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  return bytes;
}

// The whole records of a TimedAddress file's bytes.
inline Entries decode(const std::string& bytes) {
  Entries entries;
  for (size_t at = 0; at + sizeof(TimedAddress) <= bytes.size(); at += sizeof(TimedAddress)) {
    TimedAddress record{};
    std::memcpy(&record, bytes.data() + at, sizeof record);
    entries.emplace_back(std::string(record.address, strnlen(record.address, sizeof record.address)),
                         record.seconds_left);
  }
  return entries;
}

inline HostRecord make_record(const std::string& address, const std::string& name) {
  HostRecord r{};
  std::memcpy(r.address, address.data(), std::min(address.size(), sizeof r.address));
  std::memcpy(r.host_name, name.data(), std::min(name.size(), sizeof r.host_name));
  return r;
}

// Appends host records, each to the cache file of its network below cache_root.
inline void cache_names(const std::string& cache_root,
                        const std::vector<std::pair<std::string, std::string>>& address_names) {
  for (const auto& [address, name] : address_names) {
    std::string network = address.substr(0, address.rfind('.'));
    for (char& c : network)
      if (c == '.') c = '/';
    const std::string file = cache_root + "/" + network;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    const HostRecord record = make_record(address, name);
    write_file(file, read_file(file) + std::string(reinterpret_cast<const char*>(&record), sizeof record));
  }
}

}  // namespace gvk::test
