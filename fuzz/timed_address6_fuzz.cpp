// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// An IPv6 record file of arbitrary bytes (blacklist6, state6) loaded under a
// small limit: each record's key is checked against the record text rules
// read with the C library's own parser and printer, every key found is
// looked up (and its network's addresses found held), then a run of
// appends, look-ups and ageing passes keeps the file a mirror of memory.
#include <arpa/inet.h>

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

// The record text rules, read independently: ADDR/LEN with ADDR exactly as
// inet_ntop prints what inet_pton reads, LEN 48..128 without a leading zero,
// no bit set past LEN, and no IPv4-mapped address.
bool reference_key_text(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string address = text.substr(0, slash), length = text.substr(slash + 1);
  if (length.empty() || length.size() > 3 || length[0] == '0') return false;
  for (const char c : length)
    if (c < '0' || c > '9') return false;
  const int bits = std::stoi(length);
  if (bits < 48 || bits > 128) return false;
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  char back[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes, back, sizeof back) == nullptr || address != back) return false;
  for (int bit = bits; bit < 128; ++bit)
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, mapped, 12) != 0;
}

std::string bytes_of(const std::vector<TimedAddress6>& records) {
  if (records.empty()) return {};
  return {reinterpret_cast<const char*>(records.data()), records.size() * sizeof(TimedAddress6)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratch_dir() + "/records6";
  Input input(data, size);
  const std::string head = input.piece(1);
  const size_t limit = 1 + (head.empty() ? 0 : static_cast<unsigned char>(head[0]) % 24);
  const std::string operations = input.piece(24);
  const std::string content = input.rest(kMaxFileBytes);
  write_bytes(path, content);

  TimedAddressFile6 file(path, limit);
  const std::vector<TimedAddress6> records = file.records();
  FUZZ_CHECK(records.size() == std::min(content.size() / sizeof(TimedAddress6), limit));
  FUZZ_CHECK(bytes_of(records) == content.substr(0, records.size() * sizeof(TimedAddress6)));
  size_t damaged = 0;
  for (const TimedAddress6& record : records) {
    std::string text;
    const bool valid = field_text(record.address, sizeof record.address, text) && reference_key_text(text);
    const std::optional<BlockKey> key = Ipv6Records::key_of(record);
    FUZZ_CHECK(key.has_value() == valid);
    if (!key) {
      ++damaged;
      continue;
    }
    FUZZ_CHECK(text == key->text().c_str());
    FUZZ_CHECK(file.contains(*key) == 1);
    const std::optional<BlockKey> holder = file.network_holding(key->ipv6_network());
    FUZZ_CHECK(holder.has_value() && holder->holds(key->ipv6_network()));
  }
  FUZZ_CHECK(file.take_read_notes().damaged == damaged);

  for (const char op : operations) {
    const auto byte = static_cast<unsigned char>(op);
    uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, static_cast<uint8_t>(byte >> 4)};
    address[15] = static_cast<uint8_t>(byte & 3);
    const BlockKey key = BlockKey::ipv6(Ipv6Address::from_network_bytes(address), byte & 8 ? 128 : 64);
    const size_t before = file.records().size();
    bool written = false;  // the file was written, so it mirrors the memory in whole records
    if (byte & 4) {
      size_t expired = 0;
      file.age([&](TimedAddressFile6::RecordAddress) { ++expired; });
      FUZZ_CHECK(file.records().size() + expired == before);
      written = before > 0;
    } else {
      const bool had = file.contains(key) == 1;
      const TimedAddressFile6::Added added = file.append(key, std::chrono::seconds(byte % 3));
      if (!had && before < limit) FUZZ_CHECK(added == TimedAddressFile6::Added::stored && file.contains(key) == 1);
      if (!had && before >= limit) FUZZ_CHECK(added == TimedAddressFile6::Added::full);
      written = !had && before < limit;
    }
    FUZZ_CHECK(file.records().size() <= limit);
    if (written) {
      FUZZ_CHECK(file.unstored() == 0);
      FUZZ_CHECK(read_bytes(path) == bytes_of(file.records()));
    }
  }
  return 0;
}
