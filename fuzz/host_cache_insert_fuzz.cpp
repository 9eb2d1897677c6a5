// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// cache_insert with arbitrary address text, an arbitrary answer from the
// resolver and an arbitrary file already in place: checked against what an
// insert may do to the file (append one whole record, or nothing), and that
// text which is no dotted quad never reaches the tree.
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "common/host_cache.h"
#include "fuzz_support.h"

namespace {

using namespace gvk;
using namespace gvk::fuzz;

constexpr size_t kMaxFileBytes = 16 * 1024;

bool already_there(const std::string& content, const std::string& address) {
  for (size_t at = 0; at + sizeof(HostRecord) <= content.size(); at += sizeof(HostRecord)) {
    std::string text;
    if (field_text(content.data() + at, sizeof(HostRecord::address), text) && equal_nocase(text, address)) return true;
  }
  return false;
}

size_t entries_below(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::end(it); ++it) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = scratch_dir() + "/dns";
  Input input(data, size);
  const std::string address = input.piece(20);
  const std::string answer = input.piece(100);
  const std::string content = input.rest(kMaxFileBytes);
  if (address.find('\0') != std::string::npos) return 0;  // a C string ends at its NUL: nothing new to test

  reset_dir(root);
  const bool quad = reference_dotted_quad(address);
  std::string path;
  if (quad) {
    std::string network = address.substr(0, address.rfind('.'));
    for (char& c : network)
      if (c == '.') c = '/';
    path = root + "/" + network;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_bytes(path, content);
  }
  const size_t entries_before = entries_below(root);

  int lookups = 0;
  HostCache cache(root, [&](const char* asked) {
    ++lookups;
    FUZZ_CHECK(asked == address);
    return answer;
  });
  // Text reaches the cache only as a parsed address, as in the one-shot mode.
  const std::optional<Ipv4Address> parsed = Ipv4Address::parse(address.c_str());
  FUZZ_CHECK(parsed.has_value() == quad);
  if (parsed) cache.cache_insert(*parsed);

  if (!quad) {
    FUZZ_CHECK(lookups == 0);
    FUZZ_CHECK(entries_below(root) == 0);
    return 0;
  }
  FUZZ_CHECK(entries_below(root) == entries_before);
  const std::string after = read_bytes(path);
  const bool cached = already_there(content, address);
  FUZZ_CHECK(lookups == (cached ? 0 : 1));
  const bool appends = !cached && !answer.empty() && printable(answer);
  if (!appends) {
    FUZZ_CHECK(after == content);
    return 0;
  }
  HostRecord want{};
  std::memcpy(want.address, address.data(), address.size());
  std::memcpy(want.host_name, answer.data(), std::min(answer.size(), sizeof want.host_name - 1));
  const size_t whole = content.size() - content.size() % sizeof(HostRecord);
  FUZZ_CHECK(after.size() == whole + sizeof want);
  FUZZ_CHECK(after.compare(0, whole, content, 0, whole) == 0);
  FUZZ_CHECK(std::memcmp(after.data() + whole, &want, sizeof want) == 0);
  FUZZ_CHECK(cache.cache_has_address(*parsed) == 1);
  return 0;
}
