// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// One connection to the engine, driven by the daemon's own poll loop: a
// non-blocking socket, over TLS when the fleet is configured with a CA,
// whose bytes this class moves itself, while hiredis makes the commands and
// reads the replies (its formatter and its protocol reader). The loop polls
// the descriptor and hands readiness back; the deadlines (connecting, the
// TLS handshake, replies) are kept here against the loop's clock. Nothing
// here waits.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;
struct redisReply;
struct ssl_st;

namespace gvk::fleet {

class TlsClient;

// A numeric address and a port: "127.0.0.1:6379", "[2001:db8::5]:6379".
// Names are refused, so that no connection waits on a name lookup.
struct Endpoint {
  std::string address;
  int port = 0;
  static std::optional<Endpoint> parse(std::string_view text);
  [[nodiscard]] std::string text() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The engine's replies read from its bytes by hiredis's protocol reader,
// every reply held to a budget: no reply may take more than kMaxReplyBytes
// (its strings, and a share for each of its parts), nor one of its parts
// more than kMaxPartBytes while it arrives, so that a member that writes
// huge values cannot make a host hold them.
class ReplyReader {
 public:
  static constexpr size_t kMaxReplyBytes = 64u << 20;
  static constexpr size_t kMaxPartBytes = 1u << 20;

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // False when the reader gives up (why()); nothing is read after that.
  bool feed(const char* bytes, size_t length);
  // The next whole reply (the caller frees it with freeReplyObject), or
  // nullptr: none complete yet, or failed() (why()).
  redisReply* next();
  [[nodiscard]] bool failed() const { return !why_.empty(); }
  [[nodiscard]] const std::string& why() const { return why_; }
  // The reader gave up over the budget.
  [[nodiscard]] bool over_budget() const { return over_budget_; }

 private:
  struct Budget {
    const void* functions = nullptr;  // hiredis's own reply builders, which do the work
    size_t used = 0;
    bool exceeded = false;
  };
  redisReader* reader_ = nullptr;
  Budget budget_;
  bool over_budget_ = false;
  std::string why_;

  friend struct CountedReplies;
};

class EngineConnection {
 public:
  static constexpr size_t kMaxReplyBytes = ReplyReader::kMaxReplyBytes;
  static constexpr size_t kMaxPartBytes = ReplyReader::kMaxPartBytes;

  // Called once per command: with its reply, or with nullptr when the
  // connection went away first.
  using ReplyHandler = std::function<void(const redisReply*)>;

  EngineConnection() = default;
  EngineConnection(const EngineConnection&) = delete;
  EngineConnection& operator=(const EngineConnection&) = delete;
  ~EngineConnection();

  // Starts a non-blocking connect (then the TLS handshake, with tls); false
  // (and why()) when it cannot start.
  bool open(const Endpoint& endpoint, int64_t now_ms, int64_t connect_timeout_ms, int64_t reply_timeout_ms,
            std::shared_ptr<const TlsClient> tls = nullptr);
  // Closes the connection: every pending handler is called with nullptr.
  void close();

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] bool is_connected() const { return fd_ >= 0 && phase_ == Phase::ready; }
  [[nodiscard]] const std::string& why() const { return why_; }
  // The last reply broke kMaxReplyBytes or kMaxPartBytes.
  [[nodiscard]] bool over_budget() const { return replies_ && replies_->over_budget(); }

  // What to poll: -1 when closed; POLLOUT while connecting or while bytes
  // wait to be sent, POLLIN once connected (or as the TLS handshake wants).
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
  enum class Phase { connecting, handshaking, ready };
  bool send(ReplyHandler handler, int64_t now_ms, int64_t extra_ms, std::string_view resp);
  void connected();
  void handshake();
  void flush();
  void receive();
  // A failure: the connection closes, why() says why.
  void give_up(std::string why);
  // The TLS session's answer to a read or write that did not complete:
  // true when it only waits for the socket.
  bool tls_waits(int result, bool writing);

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::shared_ptr<const TlsClient> tls_;
  std::string peer_;  // the address connected to, checked in its certificate without a name
  std::unique_ptr<ReplyReader> replies_;  // kept past a close, for over_budget()
  Phase phase_ = Phase::connecting;
  bool tls_wants_write_ = false;  // the handshake, or a read, waits to write
  bool tls_wants_read_ = false;   // a write waits to read
  std::string out_;               // the commands not sent yet
  std::deque<ReplyHandler> handlers_;
  int64_t connect_deadline_ms_ = 0;
  int64_t reply_deadline_ms_ = 0;  // 0: no reply awaited
  int64_t reply_timeout_ms_ = 0;
  int64_t last_extra_ms_ = 0;
  int64_t now_ms_ = 0;
  std::string why_;
};

}  // namespace gvk::fleet
