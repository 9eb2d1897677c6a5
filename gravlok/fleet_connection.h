// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// One connection to the engine through hiredis's asynchronous interface,
// driven by the daemon's own poll loop: hiredis says which events it wants
// through a tiny event adapter, the loop polls the descriptor and hands
// readiness back, and the deadlines hiredis lacks (connecting, replies) are
// kept here against the loop's clock. Nothing here waits.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace gvk::fleet {

// A numeric address and a port: "127.0.0.1:6379", "[2001:db8::5]:6379".
// Names are refused, so that no connection waits on a name lookup.
struct Endpoint {
  std::string address;
  int port = 0;
  static std::optional<Endpoint> parse(std::string_view text);
  [[nodiscard]] std::string text() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

class EngineConnection {
 public:
  // No reply may take more than this (its strings, and a share for each of
  // its parts), nor any one of its parts more than kMaxPartBytes while it
  // arrives: a member that writes huge values cannot make a host hold them.
  static constexpr size_t kMaxReplyBytes = 64u << 20;
  static constexpr size_t kMaxPartBytes = 1u << 20;

  // Called once per command: with its reply, or with nullptr when the
  // connection went away first.
  using ReplyHandler = std::function<void(const redisReply*)>;

  EngineConnection() = default;
  EngineConnection(const EngineConnection&) = delete;
  EngineConnection& operator=(const EngineConnection&) = delete;
  ~EngineConnection() { close(); }

  // Starts a non-blocking connect; false (and why()) when it cannot start.
  bool open(const Endpoint& endpoint, int64_t now_ms, int64_t connect_timeout_ms, int64_t reply_timeout_ms);
  // Frees the context: every pending handler is called with nullptr.
  void close();

  [[nodiscard]] bool is_open() const { return ac_ != nullptr; }
  [[nodiscard]] bool is_connected() const { return connected_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  // The last reply broke kMaxReplyBytes or kMaxPartBytes.
  [[nodiscard]] bool over_budget() const { return over_budget_ || budget_.exceeded; }

  // What to poll: -1 when closed; events are POLLIN and POLLOUT as hiredis wants them.
  [[nodiscard]] int fd() const;
  [[nodiscard]] short events() const;
  void on_ready(short revents, int64_t now_ms);

  // Queues a command; its reply must come within the reply time plus
  // extra_ms (a blocking read's own wait). False when closed.
  bool command(const std::vector<std::string>& argv, ReplyHandler handler, int64_t now_ms, int64_t extra_ms = 0);
  // The same for a command already in the engine's protocol (RESP), made
  // by the caller: a long command sent often is then not formatted afresh.
  bool formatted_command(std::string_view resp, ReplyHandler handler, int64_t now_ms, int64_t extra_ms = 0);
  // The connect or a reply is late: the caller should close.
  [[nodiscard]] bool overdue(int64_t now_ms) const;

 private:
  // Hands the handler to hiredis through issue (its send of the command); the
  // deadline and count of replies awaited follow.
  bool send(ReplyHandler handler, int64_t now_ms, int64_t extra_ms, const std::function<int(void*)>& issue);
  static void on_connect(const redisAsyncContext* ac, int status);
  static void on_disconnect(const redisAsyncContext* ac, int status);
  static void on_reply(redisAsyncContext* ac, void* reply, void* privdata);
  void forget_context(const char* why);

  redisAsyncContext* ac_ = nullptr;
  bool connected_ = false;
  bool want_read_ = false;
  bool want_write_ = false;
  int pending_ = 0;
  int64_t connect_deadline_ms_ = 0;
  int64_t reply_deadline_ms_ = 0;  // 0: no reply awaited
  int64_t reply_timeout_ms_ = 0;
  int64_t last_extra_ms_ = 0;
  int64_t now_ms_ = 0;  // the loop's time at the last call, for the handlers
  // What the reply being read takes so far (see kMaxReplyBytes).
  struct Budget {
    const void* functions = nullptr;  // hiredis's own, which do the work
    size_t used = 0;
    bool exceeded = false;
  };
  Budget budget_;
  bool over_budget_ = false;
  std::string why_;

  friend struct EventAdapter;
  friend struct CountedReplies;
};

}  // namespace gvk::fleet
