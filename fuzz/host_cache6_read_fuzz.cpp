// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The IPv6 host-name cache as gravlok reads it: one reader kept across
// inputs, a /64's file of arbitrary bytes, and look-ups of the addresses its
// records name checked against a plain reading of the file.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/host_cache6.h"
#include "fuzz_support.h"

namespace {

using namespace gvk;
using namespace gvk::fuzz;

constexpr size_t kMaxFileBytes = 64 * 1024;

// The first whole record whose field reads as the address; its name, or
// none where the name holds a control character.
std::optional<std::string> reference_lookup(const std::string& content, const Ipv6Bytes& address) {
  for (size_t at = 0; at + sizeof(HostRecord6) <= content.size(); at += sizeof(HostRecord6)) {
    HostRecord6 record;
    std::memcpy(&record, content.data() + at, sizeof record);
    if (ipv6_of_field(record.address) != address) continue;
    const std::string name(record.host_name, strnlen(record.host_name, sizeof record.host_name - 1));
    return printable(name) ? name : std::string();
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = scratch_dir() + "/dns6";
  static const std::string path = root + "/2001/0db8/00000000";
  static HostCache6 reader = [] {
    reset_dir(root + "/2001/0db8");
    return HostCache6(root, [](const char*) { return std::string(); });
  }();
  const std::string content(reinterpret_cast<const char*>(data), std::min(size, kMaxFileBytes));
  write_bytes(path, content);

  for (size_t at = 0; at + sizeof(HostRecord6) <= content.size() && at < 64 * sizeof(HostRecord6);
       at += sizeof(HostRecord6)) {
    HostRecord6 record;
    std::memcpy(&record, content.data() + at, sizeof record);
    const std::optional<Ipv6Bytes> address = ipv6_of_field(record.address);
    if (!address) continue;
    // Only the file's own /64 is found here.
    const bool own = reader.cache_file_path(*address) == path;
    const std::optional<std::string> want = own ? reference_lookup(content, *address) : std::nullopt;
    FUZZ_CHECK(reader.cache_has_address(*address) == (want ? 1 : 0));
    char name[kHostNameSize];
    std::memset(name, '#', sizeof name);
    reader.cache_lookup_name(name, *address);
    FUZZ_CHECK(std::memchr(name, '\0', sizeof name) != nullptr);
    FUZZ_CHECK(name == want.value_or(std::string()));
  }
  return 0;
}
