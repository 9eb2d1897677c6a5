// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// A record file of arbitrary bytes (a blacklist or state file) loaded under a
// small limit, then a run of look-ups, appends, replacements at the limit and
// ageing passes: checked against a plain model of the ageing pass, and that
// the file always mirrors the memory in whole records, never holds more than
// the limit, and never gets an address twice from an append.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gravlok/timed_address_file.h"

namespace {

using namespace gvk;
using namespace gvk::fuzz;

constexpr size_t kMaxFileBytes = 4096;

std::optional<std::string> text_of(const TimedAddress& record) {
  std::string text;
  if (!field_text(record.address, sizeof record.address, text) || !reference_dotted_quad(text)) return std::nullopt;
  return text;
}

std::string bytes_of(const std::vector<TimedAddress>& records) {
  if (records.empty()) return {};
  return {reinterpret_cast<const char*>(records.data()), records.size() * sizeof(TimedAddress)};
}

size_t count_of(const std::vector<TimedAddress>& records, const std::string& text) {
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const TimedAddress& r) {
    const auto t = text_of(r);
    return t && *t == text;
  }));
}

// The ageing pass as the file discipline states it, and what it removes.
std::vector<TimedAddress> model_age(std::vector<TimedAddress> records, size_t& removed) {
  size_t n = records.size();
  removed = 0;
  for (size_t i = 0; i < n; ++i) {
    if (records[i].seconds_left >= 1) {
      --records[i].seconds_left;
      continue;
    }
    ++removed;
    if (i < n - 1) records[i] = records[n - 1];
    --n;
  }
  records.resize(n);
  return records;
}

// The file holds exactly what the memory holds.
void check_mirror(TimedAddressFile& file, const std::string& path) {
  const std::vector<TimedAddress> records = file.records();
  FUZZ_CHECK(records.size() <= file.max_records());
  FUZZ_CHECK(file.unstored() == 0);
  FUZZ_CHECK(read_bytes(path) == bytes_of(records));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratch_dir() + "/records";
  Input input(data, size);
  const std::string head = input.piece(1);
  const size_t limit = 1 + (head.empty() ? 0 : static_cast<unsigned char>(head[0]) % 24);
  const std::string operations = input.piece(40);
  const std::string content = input.rest(kMaxFileBytes);
  write_bytes(path, content);

  TimedAddressFile file(path, limit);
  std::vector<TimedAddress> before = file.records();
  FUZZ_CHECK(before.size() == std::min(content.size() / sizeof(TimedAddress), limit));
  FUZZ_CHECK(bytes_of(before) == content.substr(0, before.size() * sizeof(TimedAddress)));

  for (const char op : operations) {
    const auto byte = static_cast<unsigned char>(op);
    // A few addresses, so that look-ups and appends meet each other.
    const Ipv4Address address = Ipv4Address::from_host_order(0xC6336400u | (byte >> 3 & 7));
    const std::string text = address.text().c_str();
    before = file.records();
    switch (byte & 7) {
      case 0:
      case 1: {
        size_t removed = 0;
        const std::vector<TimedAddress> want = model_age(before, removed);
        size_t expired = 0;
        file.age([&](TimedAddressFile::RecordAddress) { ++expired; });
        FUZZ_CHECK(expired == removed);
        FUZZ_CHECK(bytes_of(file.records()) == bytes_of(want));
        if (!before.empty()) check_mirror(file, path);
        break;
      }
      case 2:
      case 3: {
        const size_t had = count_of(before, text);
        const TimedAddressFile::Added added = file.append(address, std::chrono::seconds(byte % 5));
        const std::vector<TimedAddress> after = file.records();
        if (had > 0) {
          FUZZ_CHECK(added == TimedAddressFile::Added::stored);
          FUZZ_CHECK(bytes_of(after) == bytes_of(before));
        } else if (before.size() >= limit) {
          FUZZ_CHECK(added == TimedAddressFile::Added::full);
          FUZZ_CHECK(bytes_of(after) == bytes_of(before));
        } else {
          FUZZ_CHECK(added == TimedAddressFile::Added::stored);
          FUZZ_CHECK(after.size() == before.size() + 1 && count_of(after, text) == 1);
          check_mirror(file, path);
        }
        break;
      }
      case 4: {
        if (count_of(before, text) > 0 || before.empty()) break;
        const auto lifted = file.replace_least_time_left(address, std::chrono::seconds(byte % 7));
        FUZZ_CHECK(lifted.has_value());
        const std::vector<TimedAddress> after = file.records();
        FUZZ_CHECK(after.size() == before.size());
        FUZZ_CHECK(count_of(after, text) == 1);
        if (*lifted) {
          const std::string gone = (*lifted)->text().c_str();
          FUZZ_CHECK(count_of(after, gone) + 1 == count_of(before, gone));
        }
        check_mirror(file, path);
        break;
      }
      default: {
        const bool there = count_of(before, text) > 0;
        FUZZ_CHECK(file.contains(address) == (there ? 1 : 0));
        break;
      }
    }
    FUZZ_CHECK(file.records().size() <= limit);
  }
  return 0;
}
