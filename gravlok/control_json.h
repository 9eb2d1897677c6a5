// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The control channel's answers for scripts: "json status", "json list",
// "json list QUERY" and "json fleet" answer "ok", one JSON document (schema
// kJsonSchemaVersion, described in gravlok-ctl(8)) and "end". Every time is
// given in seconds since the epoch and as an ISO 8601 UTC stamp beside it
// (the same name with "_iso"); durations are seconds.
//
// A query ("list QUERY", text or JSON) names an address or a network:
// an IPv4 address or a.b.c.d/LEN, an IPv6 address or ADDR/LEN. The blocks
// told are those that share an address with it.
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/address.h"
#include "gravlok/control.h"

namespace gvk {

// Raised when a field changes meaning or goes; a new field keeps it.
constexpr int kJsonSchemaVersion = 1;

struct BlockQuery {
  bool ipv6 = false;
  Ipv4Address network4;
  Ipv6Address network6{};
  int length = 32;
  // Whether the block shares an address with the query.
  [[nodiscard]] bool matches(const BlockFacts& block) const;
};

// The query's text as a whole; sets why and gives none when it is none.
std::optional<BlockQuery> parse_block_query(std::string_view text, std::string& why);

// Only the blocks of the cursor that the query matches.
std::unique_ptr<BlockCursor> matching_blocks(std::unique_ptr<BlockCursor> all, const BlockQuery& query);

// The answer to a line after "json "; none when it is no request of these.
std::optional<ControlAnswer> answer_json_request(ControlView& view, std::string_view line, std::time_t now);

// "2026-12-16T12:34:56Z".
std::string iso_utc(std::time_t when);

}  // namespace gvk
