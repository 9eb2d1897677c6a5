// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The fleet as the daemon sees it: the link and the policy joined. The
// daemon tells it of its own blocks and unblocks and of every block that
// ends, answers "is this key held?" and "what is live?", polls its
// descriptors and acts on the decisions it hands back (apply: a blacklist
// record through the launcher, remembered as remote; lift: an unblock;
// refuse: a line in the activity log and a counter).
#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "gravlok/fleet_link.h"
#include "gravlok/fleet_policy.h"

namespace gvk::fleet {

// One live block of the host, as the daemon holds it.
struct LiveBlock {
  Report report;
  bool from_fleet = false;
};

struct NodeHooks {
  FleetPolicy::Held held;                        // is the key blocked here now?
  std::function<std::vector<LiveBlock>()> live;  // the host's live blocks
  std::function<void(const Decision&)> decide;   // every decision, in order
  std::function<void(LinkState, const std::string& why)> link_state;  // optional
  FleetPolicy::Since own_since;  // optional: when the host's own block of a key began
  // A member newly refused for its hash's size (fields read, or its bytes).
  std::function<void(const std::string& reporter, long long fields, long long bytes)> oversized;  // optional
};

class FleetNode {
 public:
  FleetNode(PolicySettings policy, LinkSettings link, NodeHooks hooks, Clock clock = system_clock_now);

  // The host blocked a key by its own rules (from_fleet false), or applied
  // one from the fleet (true; never published again).
  void on_local_block(const Report& report, bool from_fleet, int64_t now_ms);
  // An early unblock (by the administrator's command, by the blacklist's
  // cap); expiry needs no message.
  void on_local_unblock(const Key& key, int64_t now_ms);
  // Any block ended here, early or by expiry.
  void on_block_ended(const Key& key);
  // A block applied on a member's word before this node was made.
  void adopt(const Key& key, const std::string& reporter, const std::string& rule_class, std::time_t end) {
    policy_.adopt(key, reporter, rule_class, end);
  }

  // A pardon this host acted on before this node was made.
  void remember_pardon(const Key& key, std::time_t end) { policy_.remember_pardon(key, end); }

  size_t poll_fds(std::span<pollfd> out) const { return link_.poll_fds(out); }
  void after_poll(std::span<const pollfd> polled, int64_t now_ms) { link_.after_poll(polled, now_ms); }
  void tick(int64_t now_ms);

  [[nodiscard]] const FleetLink& link() const { return link_; }
  [[nodiscard]] const FleetPolicy& policy() const { return policy_; }
  // Refusals by reason, since start-up (for the administrator's view).
  [[nodiscard]] const std::map<Refusal, uint64_t>& refusals() const { return refusals_; }

 private:
  void hand_on(const Decisions& decisions);

  NodeHooks hooks_;
  Clock clock_;
  FleetPolicy policy_;
  FleetLink link_;
  std::map<Refusal, uint64_t> refusals_;
  std::time_t last_expire_ = 0;
};

}  // namespace gvk::fleet
