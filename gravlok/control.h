// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The administrator's channel to the running daemon: a UNIX stream socket of
// mode 0600 that only root may use. One request line per connection, one
// answer, then the connection is closed. The loop never waits on it: accepts,
// reads and writes are non-blocking, a connection is served over as many
// passes as it needs and dropped when it makes no progress for too long, and
// only a few are held at a time (the rest wait in the socket's backlog). A
// long answer is made a slice at a time, as the peer takes it, so no pass
// does more than a slice's work for it.
//
// An answer's first line is "ok", "error: REASON", "refused: REASON" or
// "not blocked: REASON"; after "ok" come the lines the request asked for and
// the line "end", so a reader can tell a whole answer from one cut short.
//
// The channel sees the daemon only through ControlView: the facts it shows
// and the two actions it may take.
#include <poll.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/unique_fd.h"

namespace gvk {

struct Configuration;

// One block as the administrator is shown it.
struct BlockFacts {
  std::optional<Ipv4Address> address;  // none: a damaged record, or an IPv6 block
  std::optional<BlockKey> key6;        // an IPv6 block: the network it names
  int seconds_left = 0;
  std::time_t since = 0;  // when the block began
  std::string origin;  // which rule or who made it; empty when not known
  std::string name;    // the cached host name held in memory; empty when none
  // Watch-only mode: a verdict that made no block; since is its first, and
  // verdicts counts them all.
  bool would_block = false;
  uint64_t verdicts = 0;
};

// The blocks of one moment, walked one at a time so that a long list is
// told over many passes. What it holds is its own: later changes of the
// blacklist do not reach it.
class BlockCursor {
 public:
  virtual ~BlockCursor() = default;
  // The next block; none after the last.
  virtual std::optional<BlockFacts> next() = 0;
};

// Commands of one program that did not end well.
struct FailedCommands {
  std::string program;       // "BlockIP", "InitFW", ...
  int64_t count = 0;         // since the daemon started
  std::time_t last = 0;      // when the last one ended; 0 when not known
};

struct StatusFacts {
  pid_t pid = 0;
  std::time_t running_since = 0;
  bool packet_logging = false;
  size_t blocks = 0;
  size_t resolver_state = 0;
  std::optional<size_t> blocks6;          // IPv6 blocks (networks)
  std::optional<size_t> resolver_state6;  // IPv6 networks handed to the resolver
  int64_t tcp_last_minute = 0, udp_last_minute = 0, icmp_last_minute = 0;
  // Facts a daemon may or may not have; a line is shown only for those set.
  std::optional<std::string> mode;                      // "blocking", "watch only"
  std::optional<std::vector<Ipv4Address>> watched;      // the addresses whose traffic is judged
  std::vector<FailedCommands> failed_commands;          // programs with failures only
  std::optional<std::time_t> table_missing_at;          // the packet filter found without gravlok's table
  std::optional<size_t> kernel_holds;                   // addresses the packet filter holds
  std::optional<std::string> kernel_hold;               // "on", "off", or why it could not be loaded
  std::optional<std::pair<uint64_t, uint64_t>> kernel_hold_account;  // sources the kernel held, and confirmed
  // The infrastructure never blocked ("NB auto", the fleet): "gateway 192.0.2.1", one entry each.
  std::vector<std::string> never_blocked;
};

enum class BlockOutcome { blocked, already_blocked };
enum class UnblockOutcome { unblocked, not_blocked };

// What the channel may see of the daemon and do to it.
class ControlView {
 public:
  virtual ~ControlView() = default;
  [[nodiscard]] virtual StatusFacts status() = 0;
  // The blocks as they stand at now, in blacklist order.
  [[nodiscard]] virtual std::unique_ptr<BlockCursor> blocks(std::time_t now) = 0;
  // Why blocking the address could cut the host off; none when it may be blocked.
  [[nodiscard]] virtual std::optional<std::string> block_hazard(Ipv4Address address) = 0;
  // The administrator's block and unblock, logged as theirs.
  virtual BlockOutcome block(Ipv4Address address) = 0;
  virtual UnblockOutcome unblock(Ipv4Address address) = 0;
  // The fleet's link, members, what was applied and refused, as lines; none
  // when the fleet is off.
  [[nodiscard]] virtual std::optional<std::string> fleet() { return std::nullopt; }
  // The same for an IPv6 key; a view that does not know IPv6 refuses it.
  [[nodiscard]] virtual std::optional<std::string> key_hazard(const BlockKey&) { return "IPv6 is not watched"; }
  virtual BlockOutcome block_key(const BlockKey&) { return BlockOutcome::already_blocked; }
  virtual UnblockOutcome unblock_key(const BlockKey&) { return UnblockOutcome::not_blocked; }
};

// Why blocking the address could cut the host off, by the address alone and
// the configuration: loopback, the unspecified and broadcast addresses,
// multicast, an address of the host (MA) or one never to block (NB).
std::optional<std::string> block_hazard(Ipv4Address address, const Configuration& config);

enum class ControlVerb { status, list, block, unblock, fleet };

struct ControlRequest {
  ControlVerb verb = ControlVerb::status;
  Ipv4Address address;  // block and unblock
  bool forced = false;  // block --force: blocked even where it could cut the host off
  std::optional<BlockKey> key6;  // block and unblock of an IPv6 key "ADDR/LEN" (then address is unused)
};

// A request line without its newline: "status", "list", "fleet", "block ADDRESS",
// "block --force ADDRESS" or "unblock ADDRESS", words separated by one blank,
// the address canonical (an IPv6 key as its record text "ADDR/LEN"). Sets why and gives none for anything else.
std::optional<ControlRequest> parse_control_request(std::string_view line, std::string& why);

// An answer made a slice at a time, as the peer takes it.
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  // Appends the next slice (about budget bytes, at least one whole line) to
  // out; false once nothing is left to append.
  virtual bool more(std::string& out, size_t budget) = 0;
};

// The answer to one request: its first part, and a source of the rest (none
// when the first part is all).
struct ControlAnswer {
  ControlAnswer(std::string whole) : first(std::move(whole)) {}  // NOLINT: an answer of one piece
  ControlAnswer(const char* whole) : first(whole) {}              // NOLINT
  ControlAnswer(std::string start, std::unique_ptr<AnswerSource> more)
      : first(std::move(start)), rest(std::move(more)) {}
  std::string first;
  std::unique_ptr<AnswerSource> rest;
};

// The daemon's answer to one request line, taken from what the view holds in
// memory; block and unblock are carried out before the answer is made.
ControlAnswer answer_control_request(ControlView& view, std::string_view line, std::time_t now);

// The user id of a connected peer (SO_PEERCRED); none when it cannot be told.
std::optional<uid_t> peer_uid(int fd);

class ControlChannel {
 public:
  static constexpr size_t kMaxConnections = 8;
  static constexpr size_t kMaxRequestBytes = 64;
  // A connection that has made no progress (taken no byte of its answer, nor
  // sent one of its line) for this long is dropped.
  static constexpr std::time_t kConnectionSeconds = 5;
  static constexpr size_t kMaxPollFds = 1 + kMaxConnections;
  // What a pass makes of one long answer at most: a few hundred list lines.
  static constexpr size_t kSliceBytes = 32 * 1024;

  using PeerUid = std::function<std::optional<uid_t>(int fd)>;
  using Answer = std::function<ControlAnswer(std::string_view line)>;

  explicit ControlChannel(PeerUid peer = peer_uid) : peer_uid_(std::move(peer)) {}

  // Creates the socket at path (mode 0600) and listens. Whatever is at path is
  // replaced only when it is a socket (one left by an earlier run); anything
  // else stays, and the channel stays closed. Sets why on failure.
  bool open(const std::string& path, std::string& why);
  [[nodiscard]] bool is_open() const { return static_cast<bool>(listener_); }

  // Whether serve() has anything to do: poll reported the channel, a long
  // answer is being taken as fast as it is made, or the second of now is new.
  // A flood's passes thus pay no system call for an idle channel, and every
  // request is still served within a second.
  [[nodiscard]] bool due(std::time_t now) const {
    return listener_ && (ready_ || flowing_ || now != last_served_);
  }
  // Accepts, reads, answers and writes what can be done without waiting.
  void serve(std::time_t now, const Answer& answer);

  // The descriptors to poll while the loop is idle; returns how many were written.
  size_t poll_fds(std::span<pollfd> out) const;
  // After that poll: anything reported makes the next serve() look.
  void after_poll(std::span<const pollfd> polled);

 private:
  struct Connection {
    UniqueFd fd;
    std::time_t accepted = 0;
    std::time_t last_progress = 0;
    std::string in;
    std::string out;  // the part of the answer being written
    size_t written = 0;
    std::unique_ptr<AnswerSource> rest;  // what is still to be made of the answer
    bool answered = false;
    bool flowing = false;  // the peer took all that was written last pass
  };

  void accept_new(std::time_t now);
  // False when the connection is finished (answered and written, or failed).
  bool progress(Connection& c, const Answer& answer, std::time_t now);
  bool read_request(Connection& c, const Answer& answer, std::time_t now);
  bool write_answer(Connection& c, std::time_t now);

  PeerUid peer_uid_;
  UniqueFd listener_;
  std::array<std::optional<Connection>, kMaxConnections> connections_;
  bool ready_ = false;
  bool flowing_ = false;
  std::time_t last_served_ = -1;
};

}  // namespace gvk
