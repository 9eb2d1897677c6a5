// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The host-name cache as gravlok reads it: one reader kept across inputs (so
// its views must notice every change of the file), a file of arbitrary bytes,
// and look-ups checked against a plain reading of the file.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/host_cache.h"
#include "fuzz_support.h"

namespace {

using namespace gvk;
using namespace gvk::fuzz;

constexpr size_t kMaxFileBytes = 64 * 1024;

struct Expected {
  bool cached = false;
  std::string name;
};

// The first whole record whose terminated address field equals the address.
Expected reference_lookup(const std::string& content, const std::string& address) {
  for (size_t at = 0; at + sizeof(HostRecord) <= content.size(); at += sizeof(HostRecord)) {
    HostRecord record;
    std::memcpy(&record, content.data() + at, sizeof record);
    std::string text;
    if (!field_text(record.address, sizeof record.address, text) || !equal_nocase(text, address)) continue;
    const std::string name(record.host_name, strnlen(record.host_name, sizeof record.host_name - 1));
    return {true, printable(name) ? name : std::string()};  // a control character reads as no name
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = scratch_dir() + "/dns";
  static const std::string path = root + "/10/1/2";
  static HostCache reader = [] {
    reset_dir(root + "/10/1");
    return HostCache(root, [](const char*) { return std::string(); });
  }();

  Input input(data, size);
  const std::string hosts = input.piece(8);
  const bool remove_file = !hosts.empty() && hosts[0] == '\xff';
  const std::string content = input.rest(kMaxFileBytes);
  if (remove_file)
    ::unlink(path.c_str());
  else
    write_bytes(path, content);
  const std::string on_disk = remove_file ? std::string() : content;

  std::vector<std::string> addresses;
  for (const char host : hosts) addresses.push_back("10.1.2." + std::to_string(static_cast<unsigned char>(host)));
  for (size_t at = 0; at + sizeof(HostRecord) <= on_disk.size() && addresses.size() < 64; at += sizeof(HostRecord)) {
    std::string text;
    if (field_text(on_disk.data() + at, sizeof(HostRecord::address), text)) addresses.push_back(text);
  }

  for (const std::string& address : addresses) {
    // Only a canonical dotted quad of the file's own network can be found here.
    Expected want;
    if (reference_dotted_quad(address) && address.rfind("10.1.2.", 0) == 0) want = reference_lookup(on_disk, address);
    const std::optional<Ipv4Address> parsed = Ipv4Address::parse(address.c_str());
    FUZZ_CHECK(parsed.has_value() == reference_dotted_quad(address));
    if (!parsed) continue;  // text that is no address never reaches a look-up
    FUZZ_CHECK(reader.cache_has_address(*parsed) == (want.cached ? 1 : 0));
    char name[kHostNameSize];
    std::memset(name, '#', sizeof name);
    reader.cache_lookup_name(name, *parsed);
    FUZZ_CHECK(std::memchr(name, '\0', sizeof name) != nullptr);
    FUZZ_CHECK(name == want.name);
  }
  return 0;
}
