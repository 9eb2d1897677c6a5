// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// A block as a value: what is blocked (its key), until when on the daemon's
// elapsed clock, and where it came from. A change of a block is one event;
// the activity log, the firewall commands and anything that follows the
// blacklist from outside (a publisher to other hosts) all take it from there.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/address.h"

namespace gvk {

// Where a block came from. The blacklist file does not store it: a record read
// from the file at start-up is start-up's.
struct Origin {
  enum class Kind : uint8_t { start_up, rule, administrator, remote };
  // The rule that fired, for Kind::rule.
  enum class Rule : uint8_t { none, blocked_port, high_port, icmp_host, host_patterns };
  Kind kind = Kind::start_up;
  Rule rule = Rule::none;
  int port = 0;  // the destination port a port rule judged

  static constexpr Origin of_rule(Rule rule, int port) { return {Kind::rule, rule, port}; }
  static constexpr Origin administrator() { return {Kind::administrator, Rule::none, 0}; }
  static constexpr Origin start_up() { return {}; }
  friend constexpr bool operator==(const Origin&, const Origin&) = default;
};

// Short text for the control channel and reports: "BP port 23", "high port
// 5555", "ICMP host", "host pattern", "administrator", "start-up", "remote host".
std::string origin_text(const Origin& origin);

struct Block {
  BlockKey key;
  std::chrono::seconds ends{0};  // on the daemon's elapsed clock
  Origin origin;
};

enum class BlockChange : uint8_t {
  made,     // a new block
  renewed,  // a stored block put in force again (start-up)
  lifted,   // ended early: by the administrator, or its slot given up at the blacklist's limit
  expired,  // its time ran out
};

// What the datagram that made a rule's block showed, for its log line.
struct Offence {
  int source_port = 0;
  Ipv4Address destination;
  int destination_port = 0;
  bool ipv6 = false;  // then destination6 is the destination, source6 the sender
  Ipv6Address destination6{};
  Ipv6Address source6{};
};

struct BlockEvent {
  BlockChange change;
  Block block;
  bool by_administrator = false;  // made or lifted by the administrator's word
  const Offence* offence = nullptr;  // made by a rule: the datagram, else none
};

}  // namespace gvk
