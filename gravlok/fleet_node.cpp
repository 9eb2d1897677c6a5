// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/fleet_node.h"

#include <utility>

namespace gvk::fleet {

FleetNode::FleetNode(PolicySettings policy, LinkSettings link, NodeHooks hooks, Clock clock)
    : hooks_(std::move(hooks)),
      clock_(clock),
      policy_(std::move(policy), hooks_.held),
      link_(std::move(link),
            LinkEvents{
                .snapshot = [this](const std::string& reporter,
                                   const std::vector<Report>& reports) { hand_on(policy_.on_snapshot(reporter, reports, clock_())); },
                .feed =
                    [this](const std::string& reporter, const FeedEntry& entry) {
                      if (entry.op == FeedEntry::Op::block)
                        hand_on(policy_.on_report(reporter, entry.report, clock_()));
                      else if (entry.op == FeedEntry::Op::unblock)
                        hand_on(policy_.on_withdraw(reporter, entry.report.key, clock_()));
                    },
                .unreadable =
                    [this](const std::string& reporter, const std::string& raw) {
                      hand_on({policy_.on_unreadable(reporter, raw)});
                    },
                .oversized =
                    [this](const std::string& reporter, long long fields, long long bytes) {
                      ++refusals_[Refusal::oversized];
                      if (policy_.on_oversized(reporter) && hooks_.oversized) hooks_.oversized(reporter, fields, bytes);
                    },
                .left_out = [this](const std::string&, size_t left_out) { refusals_[Refusal::over_cap] += left_out; },
                .admin_snapshot =
                    [this](const std::vector<AdminEntry>& pardons, const std::set<std::string>& distrusted) {
                      hand_on(policy_.on_admin_snapshot(pardons, distrusted, clock_()));
                    },
                .admin =
                    [this](const AdminEntry& entry) {
                      switch (entry.op) {
                        case AdminEntry::Op::pardon: hand_on(policy_.on_pardon(entry.key, entry.end, clock_())); break;
                        case AdminEntry::Op::distrust: hand_on(policy_.on_distrust(entry.host, clock_())); break;
                        case AdminEntry::Op::trust: policy_.on_trust(entry.host); break;
                      }
                    },
                .own_live_reports =
                    [this] {
                      std::vector<Report> out;
                      if (!hooks_.live) return out;
                      const std::time_t now = clock_();
                      for (const LiveBlock& b : hooks_.live())
                        if (b.report.end > now && policy_.publishable(b.report.key, b.report.rule_class, b.from_fleet))
                          out.push_back(b.report);
                      return out;
                    },
                .state_changed =
                    [this](LinkState state, const std::string& why) {
                      // The engine a Sentinel named is known only now.
                      if (state == LinkState::connecting && link_.engine())
                        if (auto address = Key::from_numeric(link_.engine()->address)) policy_.add_engine(*address);
                      if (hooks_.link_state) hooks_.link_state(state, why);
                    },
            },
            clock) {
  if (hooks_.own_since) policy_.set_own_since(hooks_.own_since);
  for (const auto* endpoints : {&link_.settings().engines, &link_.settings().sentinels})
    for (const Endpoint& e : *endpoints)
      if (auto address = Key::from_numeric(e.address)) policy_.add_engine(*address);
}

void FleetNode::hand_on(const Decisions& decisions) {
  for (const Decision& d : decisions) {
    // Counted before the hook is tested, so refusals() stays complete even when no decide hook is
    // set.
    if (d.kind == Decision::Kind::refuse) ++refusals_[d.reason];
    if (hooks_.decide) hooks_.decide(d);
  }
}

void FleetNode::on_local_block(const Report& report, bool from_fleet, int64_t now_ms) {
  if (policy_.publishable(report.key, report.rule_class, from_fleet)) link_.publish_block(report, now_ms);
}

void FleetNode::on_local_unblock(const Key& key, int64_t now_ms) {
  // A block from the fleet was never published: nothing to withdraw.
  if (!policy_.applied().count(key)) link_.publish_unblock(key, now_ms);
}

void FleetNode::on_block_ended(const Key& key) { policy_.on_block_ended(key); }

void FleetNode::tick(int64_t now_ms) {
  link_.tick(now_ms);
  const std::time_t now = clock_();
  // Runs at most once per clock minute, however often the loop passes: 119 / 60 is 1 and 120 / 60
  // is 2, so expiry runs at 120 and not again before 180. Testing for a difference rather than an
  // increase keeps it working when the clock is set back.
  if (now / 60 != last_expire_ / 60) {
    last_expire_ = now;
    policy_.expire(now);
  }
}

}  // namespace gvk::fleet
