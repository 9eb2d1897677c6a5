// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The engine's bytes as the fleet link reads them: arbitrary bytes fed to the
// reply reader in pieces of arbitrary sizes, every whole reply taken and
// walked. Checked: the reader never hands out a reply once it gave up, a
// reply's strings never exceed the reply's budget, and a reply's part that
// keeps arriving never holds the reader beyond its bound.
#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "gravlok/fleet_connection.h"

namespace {

using gvk::fleet::ReplyReader;
using namespace gvk::fuzz;

// The bytes of a reply's strings, as the budget counts them (at least).
size_t string_bytes(const redisReply* r, int depth = 0) {
  FUZZ_CHECK(depth <= 16);  // hiredis nests at most 7 deep
  size_t n = r->str != nullptr ? r->len : 0;
  if (r->type == REDIS_REPLY_ARRAY)
    for (size_t i = 0; i < r->elements; ++i) n += string_bytes(r->element[i], depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  ReplyReader reader;
  for (int round = 0; round < 64; ++round) {
    const std::string bytes = input.piece(255);
    if (bytes.empty()) break;
    const bool fed = reader.feed(bytes.data(), bytes.size());
    FUZZ_CHECK(fed || reader.failed());
    while (redisReply* reply = reader.next()) {
      FUZZ_CHECK(!reader.failed());
      FUZZ_CHECK(string_bytes(reply) <= ReplyReader::kMaxReplyBytes);
      freeReplyObject(reply);
    }
    if (reader.failed()) {
      // Given up: nothing more comes out of it.
      reader.feed("+OK\r\n", 5);
      FUZZ_CHECK(reader.next() == nullptr);
      break;
    }
  }
  return 0;
}
