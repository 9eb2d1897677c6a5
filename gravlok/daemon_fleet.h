// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The daemon's side of the fleet: the FLEET lines made into a FleetNode, the
// blacklist's events handed to it (the host's own blocks and early unblocks
// published, blocks from the fleet never again), and its decisions carried
// out as ordinary blacklist records, a few each pass while block slots are
// free, so that a catch-up of thousands never stalls the loop. Which member
// a block came from is remembered in a file of its own, so that a restart
// neither publishes a member's block as this host's nor forgets whose it was.
//
// Without a FLEET or FLEETSENTINEL line nothing here runs: no socket, no
// file, no work in the loop.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/activity_log.h"
#include "common/address.h"
#include "common/layout.h"
#include "gravlok/blacklist.h"
#include "gravlok/block.h"
#include "gravlok/clock.h"
#include "gravlok/command_runner.h"
#include "gravlok/fleet_node.h"
#include "gravlok/gravlok.h"
#include "gravlok/rules.h"

namespace gvk {

// The rule class a block is published with: "BP" (BP and BR), "HP" (the
// high-port rule), "I" (ICMP), "BA" (host patterns), "admin" (gravlok-ctl
// block), "stored" (read from the blacklist at start-up, its cause unknown).
std::string rule_class_of(const Origin& origin);
std::string rule_class_of(Rule rule);  // a watch-only verdict's
// A watch-only host's verdicts carry this prefix before their class: the
// members count them, and apply none (fleet::is_verdict_only).
inline constexpr std::string_view kWatchOnlyClassPrefix = "WO-";

// The host's default gateways, from the kernel's routing tables
// (/proc/net/route, /proc/net/ipv6_route), and its name servers (resolv.conf).
std::vector<fleet::Key> default_gateways(const std::string& proc_net_route);
std::vector<fleet::Key> default_gateways6(const std::string& proc_net_ipv6_route);
std::vector<fleet::Key> name_servers(const std::string& resolv_conf);
// The smallest set of prefixes that covers first..last exactly.
std::vector<fleet::Key> ipv4_prefixes(uint32_t first, uint32_t last);
// The blacklist's key of a fleet key: an IPv4 address, or an IPv6 network of
// /48 to /128; none for what the blacklist cannot hold (an IPv4 prefix, a
// wider IPv6 one).
std::optional<BlockKey> block_key_of(const fleet::Key& key);
fleet::Key fleet_key_of(BlockKey key);

using MonotonicMs = std::function<int64_t()>;
int64_t steady_ms();

class DaemonFleet {
 public:
  // Decisions carried out per pass at most (each an append to the blacklist
  // and a firewall command handed to the runner).
  static constexpr size_t kDecisionsPerPass = 32;
  // Past this many waiting decisions (a catch-up on connection: a BlockIP
  // each would take a second per few hundred), blocks go in as records only,
  // kBulkPerPass a pass, until none waits; then one firewall check puts them
  // all in the set in one transaction. Only where CheckFW is installed.
  static constexpr size_t kBulkAbove = 256;
  static constexpr size_t kBulkPerPass = 512;
  // Single log lines a minute for applied blocks and for refusals each;
  // beyond, they are summed once a minute.
  static constexpr int kSingleLinesPerMinute = 100;
  // While datagrams keep the loop busy, the link's descriptors are still
  // looked at this often.
  static constexpr int64_t kBusyPollMs = 10;
  static constexpr size_t kRecentRefusals = 20;
  // The origins file's line of a pardon acted on: "pardoned KEY END".
  static constexpr const char* kPardonedWord = "pardoned";
  // A member's hash is read only within what an honest member can publish:
  // a field for each block of both full blacklists and its mark, each field
  // some 256 bytes of the engine's memory at most.
  static constexpr long kMemberHashFields = static_cast<long>(2 * TimedAddressFile::kMaxRecords + 1);
  static constexpr long long kMemberHashBytes = kMemberHashFields * 256LL;
  static constexpr size_t kMaxPollFds = fleet::FleetLink::kMaxPollFds;

  DaemonFleet(const Layout& layout, const ActivityLog& log, Blacklist& blacklist, CommandRunner& runner,
              Clock wall, MonotonicMs monotonic = steady_ms);
  ~DaemonFleet();

  // What configure() needs of the host beyond the configuration.
  struct Host {
    std::vector<Ipv4Address> own_addresses;  // MA, and the interfaces' for MA auto
    std::vector<fleet::Key> own_networks6;   // the same for IPv6: addresses, and MA networks
  };
  // Follows the configuration: at start-up (once the daemon runs) and after
  // every reload. A change of the fleet's settings starts the link afresh;
  // the same settings leave it as it is.
  void configure(const Configuration& config, const Host& host);
  [[nodiscard]] bool on() const { return node_ != nullptr; }

  size_t poll_fds(std::span<pollfd> out) const;
  void after_poll(std::span<const pollfd> polled);
  // Every pass of the loop: the link's deadlines, the decisions waiting for a
  // block slot, the remembered origins written once a second when changed.
  void step();
  // How long the loop may wait before step() has work, if not for ever
  // (the link's next read of the feeds, decisions waiting with a slot free).
  [[nodiscard]] std::optional<int64_t> wake_in_ms() const;
  // The blacklist's listener.
  void on_block_event(const BlockEvent& event);
  // A watch-only verdict on a new source: published as such.
  void on_verdict(Ipv4Address source, const std::string& rule_class);

  // The member a block came from, when it came from the fleet.
  [[nodiscard]] std::optional<std::string> reporter_of(BlockKey key) const;
  // gravlok-ctl fleet: the link, the members, what was applied and refused.
  [[nodiscard]] std::string describe() const;

  struct Counts {
    uint64_t applied = 0, lifted = 0, published = 0, unsupported = 0;
  };
  [[nodiscard]] const Counts& counts() const { return counts_; }
  [[nodiscard]] const fleet::FleetNode* node() const { return node_.get(); }

 private:
  struct Remote {
    std::string reporter;
    std::string rule_class;
  };
  struct Refused {
    std::time_t at;
    std::string key, reporter;
    fleet::Refusal reason;
  };
  void decide(const fleet::Decision& decision);
  void carry_out(const fleet::Decision& decision, bool start_by_check = false);
  void carry_out_waiting();
  std::vector<fleet::LiveBlock> live() const;
  [[nodiscard]] std::time_t wall_end(std::chrono::seconds ends) const;
  void read_origins();
  // The fleet's blocks held here (from before a restart, or a link started
  // afresh) handed to the node, so that their reporters' withdrawals reach them.
  void adopt_remote();
  [[nodiscard]] bool holds(const fleet::Key& key);
  // When the host's own block of the key began, if in this run.
  [[nodiscard]] std::optional<std::time_t> own_since(const fleet::Key& key) const;
  void write_origins();
  void log_counted(bool applied, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void sum_lines(std::time_t now);

  const Layout& layout_;
  const ActivityLog& log_;
  Blacklist& blacklist_;
  CommandRunner& runner_;
  Clock wall_;
  MonotonicMs monotonic_;
  std::unique_ptr<fleet::FleetNode> node_;
  std::string settings_;  // the settings the node was made with, as text
  std::string self_;
  bool watch_only_ = false;
  std::deque<fleet::Decision> waiting_;
  bool bulk_ = false;  // records put in without their BlockIP, for the check that follows
  std::unordered_map<BlockKey, Remote> remote_;       // blocks from the fleet
  std::unordered_map<BlockKey, std::string> local_;  // the host's own blocks, their class
  std::unordered_map<BlockKey, std::time_t> local_since_;  // and when each began, if in this run
  // The pardons acted on, between their reading (the origins file, the node
  // a reload replaces) and the node they go to.
  std::unordered_map<fleet::Key, std::time_t> pardoned_;
  uint64_t pardons_written_ = 0;
  bool origins_changed_ = false;
  std::string origins_text_;
  std::time_t origins_written_ = 0;
  int64_t last_busy_poll_ms_ = 0;
  std::deque<Refused> recent_refusals_;
  std::time_t line_minute_ = 0;
  mutable int applied_lines_ = 0, refused_lines_ = 0;
  mutable uint64_t applied_summed_ = 0, refused_summed_ = 0;
  Counts counts_;
};

}  // namespace gvk
