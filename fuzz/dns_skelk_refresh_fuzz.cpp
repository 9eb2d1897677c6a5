// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The refresh of one cache file with a resolver that answers from the input,
// and a statistics file of arbitrary bytes: every record whose address field
// holds a dotted quad gets the answer as its name, every other byte stays,
// and a file without a whole record goes.
#include <chrono>
#include <cstring>
#include <string>

#include "common/layout.h"
#include "dns-skelk/resolver.h"
#include "fuzz_support.h"

namespace {

using namespace gvk;
using namespace gvk::fuzz;

constexpr size_t kMaxFileBytes = 16 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = scratch_dir();
  static const Layout layout = [] {
    Layout l = Layout::rooted_at(base);
    reset_dir(l.program_dir);
    reset_dir(l.cache_root + "/10/1");
    return l;
  }();
  Input input(data, size);
  const std::string statistics = input.piece(40);
  const std::string answer = input.piece(100);
  const std::string content = input.rest(kMaxFileBytes);

  const std::string path = layout.cache_root + "/10/1/2";
  write_bytes(path, content);
  write_bytes(layout.statistics, statistics);

  int lookups = 0;
  Resolver resolver(
      layout,
      [&](const char* address) {
        ++lookups;
        FUZZ_CHECK(reference_dotted_quad(address));
        return answer;
      },
      [](std::chrono::microseconds) {}, [] { return int64_t{0}; });
  resolver.refresh_file(path);

  const size_t count = content.size() / sizeof(HostRecord);
  FUZZ_CHECK(resolver.entry_count == static_cast<int>(count));
  if (count == 0) {
    FUZZ_CHECK(::access(path.c_str(), F_OK) != 0);
    FUZZ_CHECK(lookups == 0);
    return 0;
  }
  const std::string after = read_bytes(path);
  FUZZ_CHECK(after.size() == content.size());
  char new_name[sizeof(HostRecord::host_name)] = {};
  if (printable(answer)) std::memcpy(new_name, answer.data(), std::min(answer.size(), sizeof new_name - 1));
  int quads = 0;
  for (size_t i = 0; i < count; ++i) {
    const char* old_record = content.data() + i * sizeof(HostRecord);
    const char* new_record = after.data() + i * sizeof(HostRecord);
    FUZZ_CHECK(std::memcmp(old_record, new_record, sizeof(HostRecord::address)) == 0);
    std::string text;
    const bool quad = field_text(old_record, sizeof(HostRecord::address), text) && reference_dotted_quad(text);
    quads += quad ? 1 : 0;
    const char* want_name = quad ? new_name : old_record + sizeof(HostRecord::address);
    FUZZ_CHECK(std::memcmp(new_record + sizeof(HostRecord::address), want_name, sizeof new_name) == 0);
  }
  FUZZ_CHECK(after.compare(count * sizeof(HostRecord), std::string::npos, content, count * sizeof(HostRecord)) == 0);
  FUZZ_CHECK(lookups == quads);
  return 0;
}
