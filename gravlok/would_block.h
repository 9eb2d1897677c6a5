// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Watch-only mode: the verdicts that would have blocked, told in the activity
// log and kept in a bounded list, while nothing is blocked and no command
// runs. The administrator reads them before switching blocking on.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

#include "common/activity_log.h"
#include "common/address.h"
#include "common/host_cache.h"
#include "gravlok/clock.h"
#include "gravlok/packet.h"
#include "gravlok/rules.h"

namespace gvk {

// One source that would have been blocked: the datagram and rule of its
// first verdict, and how often and when since.
struct WouldBlock {
  Ipv4Address source;
  int source_port = 0;
  Ipv4Address destination;
  int destination_port = 0;
  Rule rule = Rule::none;
  std::time_t first = 0;  // the first verdict (the one told in the log)
  std::time_t last = 0;   // the latest verdict
  uint64_t verdicts = 0;
};

// The rule as the administrator knows it: "BP/BR port", "high port", ...
const char* rule_description(Rule rule);

class WouldBlockList {
 public:
  // The sources kept: the ones judged longest ago go first beyond it.
  static constexpr size_t kMaxSources = 4096;
  // A source is told once for as long as a block would hold it; its further
  // verdicts are only counted. A scan of every port is thus one line, as it
  // would be one block.
  static constexpr std::time_t kTellAgainSeconds = 7200;

  WouldBlockList(const ActivityLog& log, const HostCache& cache, Clock clock);

  // A verdict of a rule that would have blocked packet's source.
  void note(const Packet& packet, Rule rule);
  // The same for an IPv6 datagram, whose block would name key: told once per
  // key as long as its block would hold (not kept in the list).
  void note6(const Packet& packet, Rule rule, BlockKey key);
  // The sources, the latest verdict first.
  [[nodiscard]] std::vector<WouldBlock> entries() const;
  // Follows each verdict that is told (a publisher to other hosts).
  void set_listener(std::function<void(const WouldBlock&)> listener) { listener_ = std::move(listener); }
  [[nodiscard]] size_t size() const { return order_.size(); }
  void clear();
  // The administrator's unblock: the source's row goes (its next verdict is
  // told afresh); false when it had none.
  bool forget(Ipv4Address source);

 private:
  using Order = std::list<WouldBlock>;  // most recent first

  const ActivityLog& log_;
  const HostCache& cache_;
  Clock clock_;
  Order order_;
  std::unordered_map<uint32_t, Order::iterator> by_source_;
  std::function<void(const WouldBlock&)> listener_;
  std::unordered_map<BlockKey, std::time_t> told6_;
};

}  // namespace gvk
