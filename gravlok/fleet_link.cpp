// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/fleet_link.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/safe_open.h"
#include "gravlok/fleet_tls.h"

namespace gvk::fleet {
namespace {

// Keeps two engine connections in step with the fleet: the writer publishes this host's blocks,
// the reader follows the other members' feeds and the administrator's. tick() drives a state
// machine from waiting, through discovery where Sentinels are given, to a session whose replies
// arrive in callbacks run from after_poll(). Commands are sent ahead without waiting for replies,
// and steps_left_ counts the steps still owed before the link is up and send_read() starts its
// loop. A failure goes through fail(), which changes generation_ so that leftover callbacks do
// nothing, and leaves the closing to tick().
std::string text_of(const redisReply* r) {
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR)
    return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  return {};
}

// A flat array of names and values (HGETALL, the fields of a stream entry).
Fields pairs_of(const redisReply* r) {
  Fields out;
  if (r->type != REDIS_REPLY_ARRAY) return out;
  // A name without a value is dropped: with three elements, i = 0 gives a pair and i = 2 stops at
  // 3 < 3. Writing i + 1 also avoids the wrap that elements - 1 would have on an empty array.
  for (size_t i = 0; i + 1 < r->elements; i += 2)
    out.emplace_back(text_of(r->element[i]), text_of(r->element[i + 1]));
  return out;
}

// The result points into the caller's fields and lasts no longer than they do; of duplicate names
// the first wins.
const std::string* find_field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace

std::optional<Credentials> read_credentials(const std::string& path, std::string& why) {
  // Owned by the daemon's user and readable by it alone, as the TLS key is.
  constexpr size_t kLongestLine = 511;
  std::optional<std::string> text = read_private_file(path, 4096, why);
  if (!text) return std::nullopt;
  if (text->empty() || text->size() > kLongestLine) {
    why = path + ": expected one line \"USER PASSWORD\"";
    return std::nullopt;
  }
  std::string line = std::move(*text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const size_t blank = line.find(' ');
  Credentials c;
  if (blank != std::string::npos) {
    c.user = line.substr(0, blank);
    c.password = line.substr(blank + 1);
  }
  const auto bad = [](const std::string& s) {
    return s.empty() || std::any_of(s.begin(), s.end(), [](char ch) { return ch <= ' ' || ch == 127; });
  };
  if (bad(c.user) || bad(c.password)) {
    why = path + ": expected one line \"USER PASSWORD\"";
    return std::nullopt;
  }
  return c;
}

const char* link_state_name(LinkState state) {
  switch (state) {
    case LinkState::off: return "off";
    case LinkState::waiting: return "waiting";
    case LinkState::discovering: return "discovering";
    case LinkState::connecting: return "connecting";
    case LinkState::syncing: return "syncing";
    case LinkState::up: return "up";
  }
  return "?";
}

FleetLink::FleetLink(LinkSettings settings, LinkEvents events, Clock clock)
    : settings_(std::move(settings)), events_(std::move(events)), clock_(std::move(clock)) {
  // This host's own name is dropped so that it does not follow its own feed. The test reads
  // settings_, since the parameter has been moved from.
  std::erase_if(settings_.reporters, [this](const std::string& r) { return r == settings_.self || !is_host_name(r); });
  for (const std::string& r : settings_.reporters) feed_owner_[feed_key(r)] = r;
  // The empty owner marks the administrator's feed, which is followed even with no reporters;
  // send_catch_up() and on_feeds() branch on it.
  feed_owner_[std::string(kAdminFeedKey)] = "";
  // Assigned directly, so state_changed is not called while the owner may still be constructing
  // this object. Waiting also implies at least one engine or Sentinel, which the modulo by the
  // list's size in tick() relies on.
  if (settings_.configured() && is_host_name(settings_.self)) state_ = LinkState::waiting;
}

FleetLink::~FleetLink() {
  // Changed before closing, so a handler that closing runs returns at once instead of reaching
  // fail() and the events of an object being destroyed.
  ++generation_;
  close_all();
}

void FleetLink::set_state(LinkState state, const std::string& why) {
  if (state == state_) return;
  state_ = state;
  if (events_.state_changed) events_.state_changed(state, why);
}

void FleetLink::close_all() {
  sentinel_.close();
  writer_.close();
  reader_.close();
}

void FleetLink::fail(const std::string& why) {
  if (state_ == LinkState::off || state_ == LinkState::waiting) return;
  last_error_ = why;
  ++generation_;
  teardown_ = true;
  read_due_ = false;
  scans_ = 0;
  backoff_ms_ = backoff_ms_ == 0 ? settings_.backoff_min_ms : std::min(backoff_ms_ * 2, settings_.backoff_max_ms);
  retry_at_ms_ = now_ms_ + backoff_ms_;
  set_state(LinkState::waiting, why);
}

FleetLink::Handler FleetLink::guarded(std::function<void(const redisReply*)> body, const char* what) {
  return [this, gen = generation_, body = std::move(body), what](const redisReply* reply) {
    if (gen != generation_) return;  // an earlier session's reply, or its end
    if (reply == nullptr) {
      // The connection that went away says why (a TLS handshake refused, the engine gone).
      std::string why = "connection lost";
      for (const EngineConnection* c : {&sentinel_, &writer_, &reader_})
        if (!c->is_open() && !c->why().empty()) why = c->why();
      fail(std::string(what) + ": " + why);
      return;
    }
    body(reply);
  };
}

size_t FleetLink::poll_fds(std::span<pollfd> out) const {
  size_t n = 0;
  for (const EngineConnection* c : {&sentinel_, &writer_, &reader_}) {
    // A connection that is closed, or waits for nothing, takes no slot; one that finds the span
    // full is left out of this poll.
    if (n == out.size() || c->fd() < 0 || c->events() == 0) continue;
    out[n++] = pollfd{c->fd(), c->events(), 0};
  }
  return n;
}

void FleetLink::after_poll(std::span<const pollfd> polled, int64_t now_ms) {
  // Kept for the reply handlers, which are not given the time and read it from here.
  now_ms_ = now_ms;
  for (const pollfd& p : polled) {
    if (p.revents == 0) continue;
    // Once a handler has failed the session, the remaining ready descriptors are left alone;
    // tick() below closes them.
    for (EngineConnection* c : {&sentinel_, &writer_, &reader_})
      if (c->fd() == p.fd && !teardown_) c->on_ready(p.revents, now_ms);
  }
  tick(now_ms);
}

void FleetLink::tick(int64_t now_ms) {
  now_ms_ = now_ms;
  switch (state_) {
    case LinkState::off:
      return;
    case LinkState::waiting:
      if (teardown_ || now_ms < retry_at_ms_) break;
      if (pending_master_) {
        pending_master_ = false;
        start_session(*engine_, now_ms);
      } else if (!settings_.sentinels.empty()) {
        start_discovery(now_ms);
      } else {
        start_session(settings_.engines[next_endpoint_++ % settings_.engines.size()], now_ms);
      }
      break;
    case LinkState::discovering:
      if (!sentinel_.is_open() || sentinel_.overdue(now_ms)) fail("sentinel: " + sentinel_.why());
      break;
    case LinkState::connecting:
    case LinkState::syncing:
    case LinkState::up:
      if (!writer_.is_open() || !reader_.is_open()) {
        fail("engine: " + (writer_.is_open() ? reader_.why() : writer_.why()));
      } else if (writer_.overdue(now_ms) || reader_.overdue(now_ms)) {
        fail("engine: no answer in time");
      } else if (state_ == LinkState::up && clock_() >= next_republish_) {
        send_republish(now_ms);
      }
      if (state_ == LinkState::up && read_due_ && scans_ == 0 && now_ms - last_read_ms_ >= read_spacing_ms())
        send_read(now_ms);
      break;
  }
  if (teardown_) {
    teardown_ = false;
    close_all();
  }
}

void FleetLink::start_discovery(int64_t now_ms) {
  set_state(LinkState::discovering);
  const Endpoint& sentinel = settings_.sentinels[next_endpoint_++ % settings_.sentinels.size()];
  if (!sentinel_.open(sentinel, now_ms, settings_.connect_timeout_ms, settings_.reply_timeout_ms, settings_.tls)) {
    fail("sentinel " + sentinel.text() + ": " + sentinel_.why());
    return;
  }
  sentinel_.command(
      {"SENTINEL", "get-master-addr-by-name", settings_.master_name},
      guarded(
          [this](const redisReply* r) {
            std::optional<Endpoint> master;
            if (r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
              std::string address = text_of(r->element[0]);
              if (address.find(':') != std::string::npos) address = "[" + address + "]";
              master = Endpoint::parse(address + ":" + text_of(r->element[1]));
            }
            if (!master) {
              fail("sentinel knows no master " + settings_.master_name);
              return;
            }
            // Closed outside this reply's callback: the session starts at the next tick.
            ++generation_;
            teardown_ = true;
            engine_ = master;
            state_ = LinkState::waiting;
            retry_at_ms_ = now_ms_;
            pending_master_ = true;
          },
          "sentinel"),
      now_ms);
}

// Must come first on each connection, since the commands behind it are sent without waiting for
// its reply. The first acceptance moves the link to syncing and the second finds that done; a
// refusal fails the session, and replies to the commands behind it are then ignored.
void FleetLink::send_auth(EngineConnection& conn, int64_t now_ms) {
  if (!settings_.credentials) return;
  conn.command({"AUTH", settings_.credentials->user, settings_.credentials->password},
               guarded(
                   [this](const redisReply* r) {
                     if (r->type == REDIS_REPLY_ERROR) fail("engine refused the credentials: " + text_of(r));
                     else if (state_ == LinkState::connecting) set_state(LinkState::syncing);
                   },
                   "auth"),
               now_ms);
}

void FleetLink::start_session(const Endpoint& engine, int64_t now_ms) {
  engine_ = engine;
  set_state(LinkState::connecting);
  for (EngineConnection* c : {&writer_, &reader_}) {
    if (!c->open(engine, now_ms, settings_.connect_timeout_ms, settings_.reply_timeout_ms, settings_.tls)) {
      fail("engine " + engine.text() + ": " + c->why());
      return;
    }
    send_auth(*c, now_ms);
  }
  if (!settings_.credentials) set_state(LinkState::syncing);
  steps_left_ = 1;
  send_republish(now_ms);
  send_catch_up(now_ms);
}

// Counts one awaited reply. The last one proves the session works, so it clears the back-off and
// starts the first read of the feeds, which needs the ids gathered by then.
void FleetLink::step_done(int64_t now_ms) {
  if (--steps_left_ > 0 || state_ == LinkState::up) return;
  backoff_ms_ = 0;
  last_error_.clear();
  set_state(LinkState::up);
  send_read(now_ms);
}

// Sends the commands as one transaction, so other clients see a hash and its feed entry change
// together. The first refusal, at queueing or at EXEC, fails the session, and guarded() drops the
// replies that follow; done runs only after EXEC has returned an array.
bool FleetLink::multi_exec(const std::vector<std::vector<std::string>>& commands, int64_t now_ms,
                           std::function<void()> done) {
  auto queued = [this](const redisReply* r) {
    if (r->type == REDIS_REPLY_ERROR) fail("engine refused a write: " + text_of(r));
  };
  bool sent = writer_.command({"MULTI"}, guarded(queued, "write"), now_ms);
  // Once one command cannot be sent the rest are held back, EXEC included, so a transaction with a
  // gap is not committed.
  for (const auto& c : commands) sent = sent && writer_.command(c, guarded(queued, "write"), now_ms);
  return sent && writer_.command({"EXEC"},
                                 guarded(
                                     [this, done = std::move(done)](const redisReply* r) {
                                       // A replica answers READONLY: the master moved.
                                       if (r->type != REDIS_REPLY_ARRAY) {
                                         fail("engine refused a write: " + text_of(r));
                                       } else if (done) {
                                         done();
                                       }
                                     },
                                     "write"),
                                 now_ms);
}

void FleetLink::send_republish(int64_t now_ms) {
  // Far enough ahead that a slow rewrite is not sent twice; set again when done.
  next_republish_ = clock_() + settings_.republish_seconds;
  const std::string blocks = blocks_key(settings_.self);
  // The published field is written even with no live blocks: it lets members tell a host with
  // nothing blocked from an engine that lost its data.
  std::vector<std::string> hset{"HSET", blocks, std::string(kPublishedField), std::to_string(clock_())};
  if (events_.own_live_reports) {
    for (const Report& r : events_.own_live_reports()) {
      hset.push_back(r.key.text());
      hset.push_back(format_report_value(r.end, r.rule_class));
    }
  }
  std::vector<std::string> xadd{"XADD", feed_key(settings_.self), "MAXLEN", "~", std::to_string(settings_.feed_length),
                                "*"};
  for (auto& [name, value] : feed_fields(FeedEntry{FeedEntry::Op::resync, {}})) {
    xadd.push_back(name);
    xadd.push_back(value);
  }
  // Taken when sending: only the rewrite that opens a session is a counted step, not the periodic
  // one.
  const bool first = state_ != LinkState::up;
  // The entry in the feed comes after the new hash in the same transaction, so a member that
  // reacts to resync finds the rewritten hash and not the deleted one.
  multi_exec({{"DEL", blocks}, hset, xadd}, now_ms, [this, first] {
    if (first) step_done(now_ms_);
  });
}

// One member's hash, read in pieces: what is kept of it so far.
struct FleetLink::Scan {
  std::string reporter;
  std::string key;
  std::vector<Report> reports;
  long long fields = 0;
  size_t left_out = 0;
  bool published = false;
};

void FleetLink::send_snapshot(const std::string& reporter, int64_t now_ms) {
  // Its size first: a hash over the bound is never read, so one member
  // cannot make every other host hold what it wrote.
  ++scans_;
  auto scan = std::make_shared<Scan>();
  scan->reporter = reporter;
  scan->key = blocks_key(reporter);
  if (too_big_.count(reporter)) {
    if (events_.oversized) events_.oversized(reporter, 0, -1);
    scan_done(now_ms);
    return;
  }
  reader_.command({"HLEN", scan->key},
                  guarded(
                      [this, scan](const redisReply* r) {
                        const long long fields = r->type == REDIS_REPLY_INTEGER ? r->integer : 0;
                        if (fields > settings_.hash_bound) {
                          if (events_.oversized) events_.oversized(scan->reporter, fields, 0);
                          scan_done(now_ms_);
                          return;
                        }
                        reader_.command({"MEMORY", "USAGE", scan->key, "SAMPLES", "0"},
                                        guarded(
                                            [this, scan, fields](const redisReply* m) {
                                              const long long bytes = m->type == REDIS_REPLY_INTEGER ? m->integer : 0;
                                              if (bytes > settings_.hash_bytes) {
                                                if (events_.oversized) events_.oversized(scan->reporter, fields, bytes);
                                                scan_done(now_ms_);
                                                return;
                                              }
                                              send_scan(scan, "0", now_ms_);
                                            },
                                            "catch-up"),
                                        now_ms_);
                      },
                      "catch-up"),
                  now_ms);
}

void FleetLink::send_scan(const std::shared_ptr<Scan>& scan, const std::string& cursor, int64_t now_ms) {
  const Handler piece = guarded(
      [this, scan](const redisReply* r) {
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
          fail("engine refused to read a member's hash: " + text_of(r));
          return;
        }
        for (const auto& [k, v] : pairs_of(r->element[1])) {
          // Grown past the bound since its size was read.
          if (++scan->fields > settings_.hash_bound) {
            if (events_.oversized) events_.oversized(scan->reporter, scan->fields, 0);
            scan_done(now_ms_);
            return;
          }
          if (k == kPublishedField) {
            scan->published = true;
          } else if (auto report = parse_report(k, v)) {
            if (scan->reports.size() < settings_.kept_reports) scan->reports.push_back(std::move(*report));
            else ++scan->left_out;
          } else if (events_.unreadable) {
            events_.unreadable(scan->reporter, k);
          }
        }
        const std::string next = text_of(r->element[0]);
        if (next != "0") {
          send_scan(scan, next, now_ms_);
          return;
        }
        // A hash whose fields moved while it was read can name one twice.
        std::sort(scan->reports.begin(), scan->reports.end(),
                  [](const Report& a, const Report& b) { return a.key < b.key; });
        scan->reports.erase(std::unique(scan->reports.begin(), scan->reports.end(),
                                        [](const Report& a, const Report& b) { return a.key == b.key; }),
                            scan->reports.end());
        if (scan->published && events_.snapshot) events_.snapshot(scan->reporter, scan->reports);
        if (scan->published && scan->left_out > 0 && events_.left_out)
          events_.left_out(scan->reporter, scan->left_out);
        scan_done(now_ms_);
      },
      "catch-up");
  reader_.command({"HSCAN", scan->key, cursor, "COUNT", std::to_string(settings_.scan_count)},
                  [this, gen = generation_, scan, piece](const redisReply* r) {
                    // The reply being read when the connection gave up is the
                    // first one told so: a hash whose parts broke a reply's
                    // bound would break every catch-up that follows, so that
                    // member is refused from now on.
                    if (r == nullptr && gen == generation_ && reader_.over_budget()) too_big_.insert(scan->reporter);
                    piece(r);
                  },
                  now_ms);
}

void FleetLink::scan_done(int64_t now_ms) {
  --scans_;
  if (state_ != LinkState::up) step_done(now_ms);
  else if (scans_ == 0 && read_due_) read_again(now_ms);
}

void FleetLink::send_catch_up(int64_t now_ms) {
  last_ids_.clear();
  // The feed's last id before the hash: whatever changes in between is in
  // the feed after that id, so it is read again rather than lost.
  for (const auto& [feed, owner] : feed_owner_) {
    ++steps_left_;
    reader_.command({"XREVRANGE", feed, "+", "-", "COUNT", "1"},
                    guarded(
                        [this, feed = feed](const redisReply* r) {
                          // Stays when the feed has no entries yet; reading after 0-0 then returns
                          // whatever is added first.
                          std::string id = "0-0";
                          if (r->type == REDIS_REPLY_ARRAY && r->elements == 1 &&
                              r->element[0]->type == REDIS_REPLY_ARRAY && r->element[0]->elements >= 1)
                            id = text_of(r->element[0]->element[0]);
                          last_ids_[feed] = id;
                          step_done(now_ms_);
                        },
                        "catch-up"),
                    now_ms);
    // For a member this step is settled by send_snapshot(); for the administrator by the
    // distrusted hosts' reply, the second of two requests.
    ++steps_left_;
    if (!owner.empty()) {
      send_snapshot(owner, now_ms);
      continue;
    }
    // Not counted by itself: replies on one connection come in the order of the commands, so
    // pardons_ is filled by the time the next handler passes both lists on.
    reader_.command({"HGETALL", std::string(kPardonsKey)},
                    guarded(
                        [this](const redisReply* r) {
                          pardons_.clear();
                          for (const auto& [k, v] : pairs_of(r))
                            if (auto entry = parse_admin_entry({{"op", "pardon"}, {"key", k}, {"end", v}}))
                              pardons_.push_back(*entry);
                        },
                        "catch-up"),
                    now_ms);
    reader_.command({"HGETALL", std::string(kDistrustKey)},
                    guarded(
                        [this](const redisReply* r) {
                          std::set<std::string> distrusted;
                          for (const auto& [host, since] : pairs_of(r))
                            if (is_host_name(host)) distrusted.insert(host);
                          if (events_.admin_snapshot) events_.admin_snapshot(pardons_, distrusted);
                          step_done(now_ms_);
                        },
                        "catch-up"),
                    now_ms);
  }
}

int64_t FleetLink::read_spacing_ms() const {
  // Every read names every member's feed: with many members the reads are
  // spaced further, 50 ms for a thousand, so that following costs about the
  // same whatever the fleet's size.
  return std::max<int64_t>(settings_.read_spacing_ms, static_cast<int64_t>(feed_owner_.size()) / 20);
}

void FleetLink::read_again(int64_t now_ms) {
  if (scans_ == 0 && now_ms - last_read_ms_ >= read_spacing_ms()) send_read(now_ms);
  else read_due_ = true;
}

void FleetLink::send_read(int64_t now_ms) {
  read_due_ = false;
  last_read_ms_ = now_ms;
  // Formatted here into a buffer kept from one read to the next: with a
  // thousand members the command names two thousand strings, and only the
  // ids change.
  const auto bulk = [](std::string& out, std::string_view arg) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out.append(arg);
    out += "\r\n";
  };
  if (read_head_.empty()) {
    read_head_ = "*" + std::to_string(6 + 2 * feed_owner_.size()) + "\r\n";
    for (const std::string_view arg : {"XREAD", "COUNT", "1000", "BLOCK"}) bulk(read_head_, arg);
    bulk(read_head_, std::to_string(settings_.block_ms));
    bulk(read_head_, "STREAMS");
    for (const auto& [feed, owner] : feed_owner_) bulk(read_head_, feed);
  }
  std::string& out = read_command_;
  out = read_head_;
  if (last_ids_.size() == feed_owner_.size()) {
    // Every feed's id is known (the catch-up read them all): the same keys, in the same order.
    for (const auto& [feed, id] : last_ids_) bulk(out, id);
  } else {
    auto id = last_ids_.begin();
    for (const auto& [feed, owner] : feed_owner_) {
      while (id != last_ids_.end() && id->first < feed) ++id;
      bulk(out, id != last_ids_.end() && id->first == feed ? std::string_view(id->second) : std::string_view("0-0"));
    }
  }
  reader_.formatted_command(out, guarded([this](const redisReply* r) { on_feeds(r, now_ms_); }, "feed"), now_ms,
                            settings_.block_ms);
}

void FleetLink::on_feeds(const redisReply* reply, int64_t now_ms) {
  if (reply->type == REDIS_REPLY_ERROR) {
    fail("engine refused to read the feeds: " + text_of(reply));
    return;
  }
  // nil: nothing new within the wait.
  if (reply->type == REDIS_REPLY_ARRAY) {
    for (size_t s = 0; s < reply->elements; ++s) {
      const redisReply* stream = reply->element[s];
      if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) continue;
      const std::string feed = text_of(stream->element[0]);
      const auto owner = feed_owner_.find(feed);
      if (owner == feed_owner_.end()) continue;
      const redisReply* entries = stream->element[1];
      for (size_t e = 0; entries->type == REDIS_REPLY_ARRAY && e < entries->elements; ++e) {
        const redisReply* entry = entries->element[e];
        if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) continue;
        last_ids_[feed] = text_of(entry->element[0]);
        const Fields fields = pairs_of(entry->element[1]);
        if (owner->second.empty()) {
          const auto admin = parse_admin_entry(fields);
          if (!admin) continue;
          // A host trusted again is read whole: what it reported meanwhile was ignored.
          if (admin->op == AdminEntry::Op::trust && feed_owner_.count(feed_key(admin->host)))
            resnapshot_.insert(admin->host);
          if (events_.admin) events_.admin(*admin);
          continue;
        }
        const auto parsed = parse_feed_entry(fields);
        if (!parsed) {
          const std::string* key = find_field(fields, "key");
          if (events_.unreadable) events_.unreadable(owner->second, key ? *key : std::string());
        } else if (parsed->op == FeedEntry::Op::resync) {
          resnapshot_.insert(owner->second);
        } else if (events_.feed) {
          events_.feed(owner->second, *parsed);
        }
      }
    }
  }
  if (state_ != LinkState::up) return;
  // Read on the same connection before the next read of the feeds: entries
  // between the two are replayed on top, in order.
  for (const std::string& reporter : resnapshot_) send_snapshot(reporter, now_ms);
  resnapshot_.clear();
  read_again(now_ms);
}

void FleetLink::publish_block(const Report& report, int64_t now_ms) {
  // After a failure the writer can stay open until the teardown, hence the second test. During
  // connecting and syncing the block is sent, and it lands behind the opening rewrite on the same
  // connection, so that rewrite's DEL does not erase it.
  if (!writer_.is_open() || state_ == LinkState::waiting) return;
  std::vector<std::string> xadd{"XADD", feed_key(settings_.self), "MAXLEN", "~", std::to_string(settings_.feed_length),
                                "*"};
  for (auto& [name, value] : feed_fields(FeedEntry{FeedEntry::Op::block, report})) {
    xadd.push_back(name);
    xadd.push_back(value);
  }
  multi_exec({{"HSET", blocks_key(settings_.self), report.key.text(), format_report_value(report.end, report.rule_class)},
              xadd},
             now_ms, nullptr);
}

void FleetLink::publish_unblock(const Key& key, int64_t now_ms) {
  if (!writer_.is_open() || state_ == LinkState::waiting) return;
  std::vector<std::string> xadd{"XADD", feed_key(settings_.self), "MAXLEN", "~", std::to_string(settings_.feed_length),
                                "*"};
  // The entry names just the key; the end of 0 and the empty rule class are fillers.
  for (auto& [name, value] : feed_fields(FeedEntry{FeedEntry::Op::unblock, Report{key, 0, {}}})) {
    xadd.push_back(name);
    xadd.push_back(value);
  }
  multi_exec({{"HDEL", blocks_key(settings_.self), key.text()}, xadd}, now_ms, nullptr);
}

}  // namespace gvk::fleet
