// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The host's link to the fleet's engine: publishes this host's blocks to its
// own keys and follows every other member's, inside the daemon's poll loop
// (two engine connections: one writes, one waits on the members' feeds).
// Off unless configured: with no engine and no Sentinel it opens nothing.
//
// On every connection (start, reconnection, failover) it catches up in the
// order that loses nothing: for each member the id of its feed's last entry,
// then its hash, then the feed from that id on; entries the hash already
// holds are replayed, which changes nothing. Meanwhile it rewrites this
// host's hash whole from the live blocks the daemon lists, which both
// re-publishes what an empty or failed-over engine lost and withdraws what
// is no longer live, and tells the members to read it again.
#include <poll.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "gravlok/clock.h"
#include "gravlok/fleet_connection.h"
#include "gravlok/fleet_keys.h"
#include "gravlok/fleet_tls.h"

namespace gvk::fleet {

struct Credentials {
  std::string user;
  std::string password;
};
// One line "USER PASSWORD". The file must be a regular file of the daemon's
// own user that nobody else may read or write; anything else is refused (why).
std::optional<Credentials> read_credentials(const std::string& path, std::string& why);

struct LinkSettings {
  std::vector<Endpoint> engines;    // tried in turn
  std::vector<Endpoint> sentinels;  // when given, they name the engine
  std::string master_name = "gravlok";
  std::string self;                    // this host's name (its engine user's keys)
  std::vector<std::string> reporters;  // the other members, whose keys are read
  std::optional<Credentials> credentials;
  // TLS to the engine and the Sentinels; none: plain TCP.
  std::shared_ptr<const TlsClient> tls;
  int64_t connect_timeout_ms = 2000;
  int64_t reply_timeout_ms = 5000;
  int64_t block_ms = 5000;  // how long one read of the feeds waits on the engine
  // The least time between two reads of the feeds (more with many members):
  // while reports keep coming, each read takes what came meanwhile, a few
  // dozen at a time, instead of one round trip (naming every member's feed)
  // per report.
  int64_t read_spacing_ms = 10;
  int64_t backoff_min_ms = 250;
  int64_t backoff_max_ms = 30000;
  std::time_t republish_seconds = 3600;  // the own hash is rewritten this often
  long feed_length = kFeedLength;
  // A member's hash is read in pieces of about this many fields (HSCAN), so
  // that no reply holds a whole hash.
  long scan_count = 1000;
  // A member whose hash holds more fields than this, or takes more of the
  // engine's memory than hash_bytes, is refused and not read; of a hash
  // within the bound at most kept_reports reports are handed on.
  long hash_bound = 40000;
  long long hash_bytes = 16LL << 20;
  size_t kept_reports = 20000;

  [[nodiscard]] bool configured() const { return !engines.empty() || !sentinels.empty(); }
};

enum class LinkState { off, waiting, discovering, connecting, syncing, up };
const char* link_state_name(LinkState state);

// What the link tells the daemon, and asks of it.
struct LinkEvents {
  // Everything a member publishes (only when it has published since the
  // engine started: an empty engine is not an empty member).
  std::function<void(const std::string& reporter, const std::vector<Report>& reports)> snapshot;
  std::function<void(const std::string& reporter, const FeedEntry& entry)> feed;
  std::function<void(const std::string& reporter, const std::string& raw_key)> unreadable;
  // A member's hash over the bound: not read (fields, or bytes when the
  // fields are within it; bytes -1: one of its parts broke a reply's
  // bound). left_out: reports of a snapshot beyond those kept.
  std::function<void(const std::string& reporter, long long fields, long long bytes)> oversized;
  std::function<void(const std::string& reporter, size_t left_out)> left_out;
  // The administrator's standing pardons and distrusted hosts at a
  // connection, then each new action.
  std::function<void(const std::vector<AdminEntry>& pardons, const std::set<std::string>& distrusted)> admin_snapshot;
  std::function<void(const AdminEntry& entry)> admin;
  // This host's live blocks that the fleet may see (the daemon filters with
  // FleetPolicy::publishable).
  std::function<std::vector<Report>()> own_live_reports;
  std::function<void(LinkState state, const std::string& why)> state_changed;
};

class FleetLink {
 public:
  static constexpr size_t kMaxPollFds = 3;

  FleetLink(LinkSettings settings, LinkEvents events, Clock clock = system_clock_now);
  FleetLink(const FleetLink&) = delete;
  FleetLink& operator=(const FleetLink&) = delete;
  ~FleetLink();

  // The descriptors to poll (none when off); returns how many were written.
  size_t poll_fds(std::span<pollfd> out) const;
  // After that poll, with the loop's monotonic time in milliseconds.
  void after_poll(std::span<const pollfd> polled, int64_t now_ms);
  // Deadlines, back-off, reconnection, the periodic rewrite: call every pass
  // (cheap when nothing is due).
  void tick(int64_t now_ms);
  // When tick() has a read of the feeds to send, if it waits for its time.
  [[nodiscard]] std::optional<int64_t> read_due_ms() const {
    if (!read_due_ || scans_ > 0) return std::nullopt;
    return last_read_ms_ + read_spacing_ms();
  }

  // This host's own block and early unblock (already filtered by the policy).
  // While the link is down they are dropped: the rewrite at the next
  // connection carries them.
  void publish_block(const Report& report, int64_t now_ms);
  void publish_unblock(const Key& key, int64_t now_ms);

  [[nodiscard]] LinkState state() const { return state_; }
  [[nodiscard]] const std::string& last_error() const { return last_error_; }
  [[nodiscard]] const std::optional<Endpoint>& engine() const { return engine_; }
  [[nodiscard]] const LinkSettings& settings() const { return settings_; }

 private:
  using Handler = EngineConnection::ReplyHandler;
  void set_state(LinkState state, const std::string& why = {});
  void fail(const std::string& why);
  void close_all();
  void start_discovery(int64_t now_ms);
  void start_session(const Endpoint& engine, int64_t now_ms);
  void send_auth(EngineConnection& conn, int64_t now_ms);
  void send_republish(int64_t now_ms);
  void send_catch_up(int64_t now_ms);
  void send_snapshot(const std::string& reporter, int64_t now_ms);
  struct Scan;
  void send_scan(const std::shared_ptr<Scan>& scan, const std::string& cursor, int64_t now_ms);
  void scan_done(int64_t now_ms);
  void send_read(int64_t now_ms);
  // The next read of the feeds, now or when its spacing has passed.
  void read_again(int64_t now_ms);
  [[nodiscard]] int64_t read_spacing_ms() const;
  void on_feeds(const struct redisReply* reply, int64_t now_ms);
  void step_done(int64_t now_ms);
  Handler guarded(std::function<void(const struct redisReply*)> body, const char* what);
  bool multi_exec(const std::vector<std::vector<std::string>>& commands, int64_t now_ms, std::function<void()> done);

  LinkSettings settings_;
  LinkEvents events_;
  Clock clock_;
  LinkState state_ = LinkState::off;
  std::string last_error_;
  std::optional<Endpoint> engine_;
  EngineConnection sentinel_;
  EngineConnection writer_;
  EngineConnection reader_;
  uint64_t generation_ = 0;  // a handler of an earlier session finds it changed
  bool teardown_ = false;    // close outside hiredis's callbacks
  size_t next_endpoint_ = 0;
  int64_t now_ms_ = 0;
  int64_t retry_at_ms_ = 0;
  int64_t backoff_ms_ = 0;
  int steps_left_ = 0;  // catch-up replies and the rewrite still awaited
  std::time_t next_republish_ = 0;
  std::map<std::string, std::string> last_ids_;  // feed key -> id of the last entry read
  std::map<std::string, std::string> feed_owner_;  // feed key -> reporter ("" for the administrator)
  std::set<std::string> resnapshot_;             // reporters whose hash is read again before the next read
  std::vector<AdminEntry> pardons_;              // read at a connection, handed on with the distrusted hosts
  bool pending_master_ = false;                  // a Sentinel named engine_: connect to it next
  bool read_due_ = false;                        // a read of the feeds waits for its spacing
  int scans_ = 0;  // members' hashes being read: the feeds are read again once all are
  std::set<std::string> too_big_;  // members whose hash broke a reply's bound: not read again
  int64_t last_read_ms_ = 0;                     // when the last read of the feeds was sent
  std::string read_head_;                        // the read of the feeds up to the ids, formatted
  std::string read_command_;                     // the last read of the feeds, formatted
};

}  // namespace gvk::fleet
