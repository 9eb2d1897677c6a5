// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/fleet_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

#include "gravlok/fleet_tls.h"

namespace gvk::fleet {
namespace {

// Runs one hiredis asynchronous connection from the caller's poll loop. open() starts a
// non-blocking connect and gives hiredis its callbacks, command() queues work, events() tells what
// to wait for, and on_ready() hands readiness back; the connect, reply and disconnect callbacks
// can run inside it. They share ac_, which is set while a context is in use and cleared by
// forget_context() when hiredis frees it or just before close() does. Deadlines are reckoned from
// the times the caller passes in; overdue() reports a late one and leaves the closing to the
// caller.
bool is_numeric_address(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// OpenSSL writes to the socket with write(): to an engine that went away
// that raises SIGPIPE, which would end the daemon. It is held back while a
// TLS call runs and taken if it came, as send()'s MSG_NOSIGNAL does for the
// plain text.
class PipeHeld {
 public:
  PipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~PipeHeld() {
    if (!was_pending_) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeHeld(const PipeHeld&) = delete;
  PipeHeld& operator=(const PipeHeld&) = delete;

 private:
  sigset_t pipe_, before_;
  bool was_pending_ = false;
};

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  std::string_view address;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:6379" the "]:" is found at 4, so the address is the 3 characters from 1, "::1",
    // and the port starts at 6.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where "2001:db8::5:6379" would not
    // tell the port from the last group.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  Endpoint e{std::string(address), 0};
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port);
  // from_chars() stops at the first character it cannot use, so the end is checked too: "6379x" is
  // refused, and so is an empty port. The range check also catches a negative number.
  if (ec != std::errc() || end != port.data() + port.size() || e.port < 1 || e.port > 65535) return std::nullopt;
  if (!is_numeric_address(e.address)) return std::nullopt;
  return e;
}

std::string Endpoint::text() const {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + std::to_string(port);
}

// hiredis's own reply builders, each counted against the connection's
// budget: past it they build nothing, and the reader gives up.
struct CountedReplies {
  using Budget = ReplyReader::Budget;
  static constexpr size_t kPartShare = 64;
  static Budget& of(const redisReadTask* task) { return *static_cast<Budget*>(task->privdata); }
  static const redisReplyObjectFunctions& base(const Budget& b) {
    return *static_cast<const redisReplyObjectFunctions*>(b.functions);
  }
  static bool take(Budget& b, size_t bytes) {
    b.used += bytes + kPartShare;
    if (b.used > ReplyReader::kMaxReplyBytes) b.exceeded = true;
    return !b.exceeded;
  }
  static void* string(const redisReadTask* task, char* text, size_t length) {
    Budget& b = of(task);
    return take(b, length) ? base(b).createString(task, text, length) : nullptr;
  }
  static void* array(const redisReadTask* task, int elements) {
    Budget& b = of(task);
    return take(b, static_cast<size_t>(std::max(elements, 0)) * sizeof(void*)) ? base(b).createArray(task, elements)
                                                                                : nullptr;
  }
  static void* integer(const redisReadTask* task, long long value) {
    Budget& b = of(task);
    return take(b, 0) ? base(b).createInteger(task, value) : nullptr;
  }
  static void* nil(const redisReadTask* task) {
    Budget& b = of(task);
    return take(b, 0) ? base(b).createNil(task) : nullptr;
  }
  static redisReplyObjectFunctions functions;
};
redisReplyObjectFunctions CountedReplies::functions{CountedReplies::string, CountedReplies::array,
                                                    CountedReplies::integer, CountedReplies::nil, freeReplyObject};

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) {
    why_ = "out of memory";
    return;
  }
  budget_ = Budget{reader_->fn, 0, false};
  reader_->fn = &CountedReplies::functions;
  reader_->privdata = &budget_;
}

ReplyReader::~ReplyReader() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

bool ReplyReader::feed(const char* bytes, size_t length) {
  if (failed()) return false;
  if (redisReaderFeed(reader_, bytes, length) != REDIS_OK) why_ = "out of memory";
  return !failed();
}

redisReply* ReplyReader::next() {
  if (failed()) return nullptr;
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
    over_budget_ = budget_.exceeded;
    why_ = budget_.exceeded ? "a reply over " + std::to_string(kMaxReplyBytes) + " bytes"
                            : std::string("the engine's reply cannot be read: ") + reader_->errstr;
    return nullptr;
  }
  if (reply != nullptr) {
    budget_.used = 0;
    return static_cast<redisReply*>(reply);
  }
  // What waits in the reader's buffer is one part still arriving.
  if (reader_->len - reader_->pos > kMaxPartBytes) {
    over_budget_ = true;
    why_ = "a reply's part over " + std::to_string(kMaxPartBytes) + " bytes";
  }
  return nullptr;
}

EngineConnection::~EngineConnection() { close(); }

bool EngineConnection::open(const Endpoint& endpoint, int64_t now_ms, int64_t connect_timeout_ms,
                            int64_t reply_timeout_ms, std::shared_ptr<const TlsClient> tls) {
  close();
  why_.clear();
  replies_.reset();
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, endpoint.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(endpoint.port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, endpoint.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(endpoint.port));
    length = sizeof *v6;
  } else {
    why_ = "not a numeric address: " + endpoint.address;
    return false;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why_ = std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
    why_ = std::strerror(errno);
    ::close(fd);
    return false;
  }
  replies_ = std::make_unique<ReplyReader>();
  if (replies_->failed()) {
    why_ = replies_->why();
    ::close(fd);
    return false;
  }
  fd_ = fd;
  tls_ = std::move(tls);
  peer_ = endpoint.address;
  phase_ = Phase::connecting;
  tls_wants_read_ = tls_wants_write_ = false;
  out_.clear();
  connect_deadline_ms_ = now_ms + connect_timeout_ms;
  reply_deadline_ms_ = 0;
  reply_timeout_ms_ = reply_timeout_ms;
  now_ms_ = now_ms;
  return true;
}

void EngineConnection::close() {
  if (fd_ < 0) return;
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ::close(fd_);
  fd_ = -1;
  tls_.reset();
  out_.clear();
  reply_deadline_ms_ = 0;
  // Told after the connection is gone: a handler that sends again is refused.
  std::deque<ReplyHandler> pending;
  pending.swap(handlers_);
  for (ReplyHandler& h : pending) h(nullptr);
}

void EngineConnection::give_up(std::string why) {
  if (why_.empty()) why_ = std::move(why);
  close();
}

int EngineConnection::fd() const { return fd_; }

short EngineConnection::events() const {
  if (fd_ < 0) return 0;
  switch (phase_) {
    case Phase::connecting:
      return POLLOUT;
    case Phase::handshaking:
      return tls_wants_write_ ? POLLOUT : POLLIN;
    case Phase::ready:
      break;
  }
  return static_cast<short>(POLLIN | ((!out_.empty() && !tls_wants_read_) || tls_wants_write_ ? POLLOUT : 0));
}

void EngineConnection::on_ready(short revents, int64_t now_ms) {
  now_ms_ = now_ms;
  if (fd_ < 0) return;
  if (phase_ == Phase::connecting) {
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      give_up(std::strerror(error));
      return;
    }
    connected();
    return;
  }
  if (phase_ == Phase::handshaking) {
    handshake();
    return;
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) receive();
  if (fd_ >= 0 && (revents & (POLLOUT | POLLIN))) flush();
}

void EngineConnection::connected() {
  connect_deadline_ms_ = 0;
  if (!tls_) {
    phase_ = Phase::ready;
    flush();
    return;
  }
  ssl_ = SSL_new(tls_->context());
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    give_up("TLS: cannot start a session");
    return;
  }
  // The engine's certificate must chain to the CA and name the engine: the
  // name configured, or else the address connected to.
  X509_VERIFY_PARAM* check = SSL_get0_param(ssl_);
  if (!tls_->name().empty()) {
    SSL_set_tlsext_host_name(ssl_, tls_->name().c_str());
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(check, tls_->name().c_str(), 0);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(check, peer_.c_str());
  }
  SSL_set_connect_state(ssl_);
  phase_ = Phase::handshaking;
  // The handshake has the connect's deadline again.
  connect_deadline_ms_ = now_ms_ + std::max<int64_t>(reply_timeout_ms_, 1000);
  handshake();
}

void EngineConnection::handshake() {
  ERR_clear_error();
  const PipeHeld held;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    phase_ = Phase::ready;
    tls_wants_write_ = false;
    connect_deadline_ms_ = 0;
    flush();
    return;
  }
  const int error = SSL_get_error(ssl_, r);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    tls_wants_write_ = error == SSL_ERROR_WANT_WRITE;
    return;
  }
  const long verified = SSL_get_verify_result(ssl_);
  std::string why = "TLS handshake failed";
  if (verified != X509_V_OK) {
    why += ": the engine's certificate: " + std::string(X509_verify_cert_error_string(verified));
  } else if (const unsigned long e = ERR_peek_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    why += std::string(": ") + text;
  }
  ERR_clear_error();
  give_up(why);
}

bool EngineConnection::tls_waits(int result, bool writing) {
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ) {
    if (writing) tls_wants_read_ = true;
    return true;
  }
  if (error == SSL_ERROR_WANT_WRITE) {
    if (!writing) tls_wants_write_ = true;
    return true;
  }
  ERR_clear_error();
  return false;
}

void EngineConnection::flush() {
  if (phase_ != Phase::ready) return;
  tls_wants_read_ = false;
  while (!out_.empty()) {
    ssize_t n;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const PipeHeld held;
      const int r = SSL_write(ssl_, out_.data(), static_cast<int>(std::min<size_t>(out_.size(), 1 << 20)));
      if (r <= 0) {
        if (tls_waits(r, true)) return;
        give_up("TLS: the write failed");
        return;
      }
      n = r;
    } else {
      n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        give_up(std::strerror(errno));
        return;
      }
    }
    out_.erase(0, static_cast<size_t>(n));
  }
}

void EngineConnection::receive() {
  // A few reads a turn, so that one busy connection does not hold the loop.
  char buffer[16384];
  tls_wants_write_ = false;
  for (int turn = 0; fd_ >= 0 && (turn < 8 || (ssl_ != nullptr && SSL_pending(ssl_) > 0)); ++turn) {
    ssize_t n;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const PipeHeld held;
      const int r = SSL_read(ssl_, buffer, sizeof buffer);
      if (r <= 0) {
        if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) {
          give_up("connection closed by the engine");
          return;
        }
        if (tls_waits(r, false)) break;
        give_up("TLS: the read failed");
        return;
      }
      n = r;
    } else {
      n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        give_up(std::strerror(errno));
        return;
      }
      if (n == 0) {
        give_up("connection closed by the engine");
        return;
      }
    }
    if (!replies_->feed(buffer, static_cast<size_t>(n))) {
      give_up(replies_->why());
      return;
    }
    while (redisReply* reply = replies_->next()) {
      if (handlers_.empty()) {  // a reply nobody asked for
        freeReplyObject(reply);
        give_up("a reply to no command");
        return;
      }
      ReplyHandler handler = std::move(handlers_.front());
      handlers_.pop_front();
      // The next reply is due a reply time after this one.
      reply_deadline_ms_ = handlers_.empty() ? 0 : now_ms_ + reply_timeout_ms_ + last_extra_ms_;
      handler(reply);
      freeReplyObject(reply);
      if (fd_ < 0) return;  // the handler closed it
    }
    if (replies_->failed()) {
      give_up(replies_->why());
      return;
    }
    if (ssl_ == nullptr && static_cast<size_t>(n) < sizeof buffer) break;
  }
}

bool EngineConnection::command(const std::vector<std::string>& argv, ReplyHandler handler, int64_t now_ms,
                               int64_t extra_ms) {
  std::vector<const char*> args;
  std::vector<size_t> lengths;
  for (const std::string& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), args.data(), lengths.data());
  if (length < 0) return false;
  const bool sent =
      send(std::move(handler), now_ms, extra_ms, std::string_view(formatted, static_cast<size_t>(length)));
  redisFreeCommand(formatted);
  return sent;
}

bool EngineConnection::formatted_command(std::string_view resp, ReplyHandler handler, int64_t now_ms,
                                         int64_t extra_ms) {
  return send(std::move(handler), now_ms, extra_ms, resp);
}

bool EngineConnection::send(ReplyHandler handler, int64_t now_ms, int64_t extra_ms, std::string_view resp) {
  if (fd_ < 0) return false;
  now_ms_ = now_ms;
  out_.append(resp);
  handlers_.push_back(std::move(handler));
  last_extra_ms_ = extra_ms;
  if (reply_deadline_ms_ == 0) reply_deadline_ms_ = now_ms + reply_timeout_ms_ + extra_ms;
  return true;
}

bool EngineConnection::overdue(int64_t now_ms) const {
  if (fd_ < 0) return false;
  if (phase_ != Phase::ready && connect_deadline_ms_ && now_ms >= connect_deadline_ms_) return true;
  return reply_deadline_ms_ > 0 && now_ms >= reply_deadline_ms_;
}

}  // namespace gvk::fleet
