// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/fleet_connection.h"

#include <arpa/inet.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace gvk::fleet {
namespace {

bool is_numeric_address(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  std::string_view address;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  Endpoint e{std::string(address), 0};
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port);
  if (ec != std::errc() || end != port.data() + port.size() || e.port < 1 || e.port > 65535) return std::nullopt;
  if (!is_numeric_address(e.address)) return std::nullopt;
  return e;
}

std::string Endpoint::text() const {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + std::to_string(port);
}

// hiredis asks for read and write interest through these; the loop's poll
// does the waiting.
struct EventAdapter {
  static EngineConnection* of(void* data) { return static_cast<EngineConnection*>(data); }
  static void add_read(void* data) { of(data)->want_read_ = true; }
  static void del_read(void* data) { of(data)->want_read_ = false; }
  static void add_write(void* data) { of(data)->want_write_ = true; }
  static void del_write(void* data) { of(data)->want_write_ = false; }
  static void cleanup(void* data) {
    of(data)->want_read_ = false;
    of(data)->want_write_ = false;
  }
};

// hiredis's own reply builders, each counted against the connection's
// budget: past it they build nothing, and hiredis gives up the connection.
struct CountedReplies {
  using Budget = EngineConnection::Budget;
  static constexpr size_t kPartShare = 64;
  static Budget& of(const redisReadTask* task) { return *static_cast<Budget*>(task->privdata); }
  static const redisReplyObjectFunctions& base(const Budget& b) {
    return *static_cast<const redisReplyObjectFunctions*>(b.functions);
  }
  static bool take(Budget& b, size_t bytes) {
    b.used += bytes + kPartShare;
    if (b.used > EngineConnection::kMaxReplyBytes) b.exceeded = true;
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

bool EngineConnection::open(const Endpoint& endpoint, int64_t now_ms, int64_t connect_timeout_ms,
                            int64_t reply_timeout_ms) {
  close();
  why_.clear();
  if (!is_numeric_address(endpoint.address)) {
    why_ = "not a numeric address: " + endpoint.address;
    return false;
  }
  redisAsyncContext* ac = redisAsyncConnect(endpoint.address.c_str(), endpoint.port);
  if (ac == nullptr) {
    why_ = "out of memory";
    return false;
  }
  if (ac->err) {
    why_ = ac->errstr;
    redisAsyncFree(ac);
    return false;
  }
  ac_ = ac;
  budget_ = Budget{ac->c.reader->fn, 0, false};
  over_budget_ = false;
  ac->c.reader->fn = &CountedReplies::functions;
  ac->c.reader->privdata = &budget_;
  ac->data = this;
  ac->ev.data = this;
  ac->ev.addRead = EventAdapter::add_read;
  ac->ev.delRead = EventAdapter::del_read;
  ac->ev.addWrite = EventAdapter::add_write;
  ac->ev.delWrite = EventAdapter::del_write;
  ac->ev.cleanup = EventAdapter::cleanup;
  redisAsyncSetConnectCallback(ac, on_connect);
  redisAsyncSetDisconnectCallback(ac, on_disconnect);
  // Writable is how a non-blocking connect tells that it ended.
  want_write_ = true;
  connected_ = false;
  pending_ = 0;
  connect_deadline_ms_ = now_ms + connect_timeout_ms;
  reply_deadline_ms_ = 0;
  reply_timeout_ms_ = reply_timeout_ms;
  return true;
}

void EngineConnection::forget_context(const char* why) {
  ac_ = nullptr;
  connected_ = false;
  want_read_ = want_write_ = false;
  pending_ = 0;
  reply_deadline_ms_ = 0;
  if (why_.empty() && why) why_ = why;
}

void EngineConnection::close() {
  redisAsyncContext* ac = ac_;
  if (ac == nullptr) return;
  // Our own close: the callbacks hiredis makes while freeing must not reach us.
  ac->data = nullptr;
  forget_context(nullptr);
  redisAsyncFree(ac);
}

void EngineConnection::on_connect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<EngineConnection*>(ac->data);
  if (self == nullptr) return;
  if (status == REDIS_OK) {
    self->connected_ = true;
    self->connect_deadline_ms_ = 0;
    return;
  }
  // hiredis frees the context itself after a failed connect.
  self->why_ = ac->errstr[0] ? ac->errstr : "connect failed";
  self->forget_context(nullptr);
}

void EngineConnection::on_disconnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<EngineConnection*>(ac->data);
  if (self == nullptr) return;
  if (self->budget_.exceeded) self->why_ = "a reply over " + std::to_string(kMaxReplyBytes) + " bytes";
  else if (status != REDIS_OK && ac->errstr[0]) self->why_ = ac->errstr;
  self->forget_context("connection closed by the engine");
}

void EngineConnection::on_reply(redisAsyncContext* ac, void* reply, void* privdata) {
  auto* handler = static_cast<ReplyHandler*>(privdata);
  auto* self = static_cast<EngineConnection*>(ac->data);
  if (self != nullptr && reply != nullptr) {
    self->budget_.used = 0;
    --self->pending_;
    // The next reply is due a reply time after this one.
    self->reply_deadline_ms_ = self->pending_ > 0 ? self->now_ms_ + self->reply_timeout_ms_ + self->last_extra_ms_ : 0;
  }
  (*handler)(static_cast<const redisReply*>(reply));
  delete handler;
}

int EngineConnection::fd() const { return ac_ ? ac_->c.fd : -1; }

short EngineConnection::events() const {
  return static_cast<short>((want_read_ ? POLLIN : 0) | (want_write_ ? POLLOUT : 0));
}

void EngineConnection::on_ready(short revents, int64_t now_ms) {
  now_ms_ = now_ms;
  // Either call may free the context (the engine closed, a connect failed);
  // the callbacks then clear ac_.
  if (ac_ && (revents & (POLLIN | POLLHUP | POLLERR))) {
    redisAsyncHandleRead(ac_);
    // What waits in the reader's buffer is one part still arriving.
    if (ac_ && ac_->c.reader->len - ac_->c.reader->pos > kMaxPartBytes) {
      why_ = "a reply's part over " + std::to_string(kMaxPartBytes) + " bytes";
      over_budget_ = true;
      close();
      return;
    }
  }
  if (ac_ && (revents & (POLLOUT | POLLERR))) redisAsyncHandleWrite(ac_);
}

bool EngineConnection::command(const std::vector<std::string>& argv, ReplyHandler handler, int64_t now_ms,
                               int64_t extra_ms) {
  std::vector<const char*> args;
  std::vector<size_t> lengths;
  for (const std::string& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  return send(std::move(handler), now_ms, extra_ms, [&](void* owned) {
    return redisAsyncCommandArgv(ac_, on_reply, owned, static_cast<int>(args.size()), args.data(), lengths.data());
  });
}

bool EngineConnection::formatted_command(std::string_view resp, ReplyHandler handler, int64_t now_ms,
                                         int64_t extra_ms) {
  return send(std::move(handler), now_ms, extra_ms, [&](void* owned) {
    return redisAsyncFormattedCommand(ac_, on_reply, owned, resp.data(), resp.size());
  });
}

bool EngineConnection::send(ReplyHandler handler, int64_t now_ms, int64_t extra_ms,
                            const std::function<int(void*)>& issue) {
  if (ac_ == nullptr) return false;
  now_ms_ = now_ms;
  auto* owned = new ReplyHandler(std::move(handler));
  if (issue(owned) != REDIS_OK) {
    delete owned;
    return false;
  }
  ++pending_;
  last_extra_ms_ = extra_ms;
  if (reply_deadline_ms_ == 0) reply_deadline_ms_ = now_ms + reply_timeout_ms_ + extra_ms;
  return true;
}

bool EngineConnection::overdue(int64_t now_ms) const {
  if (ac_ == nullptr) return false;
  if (!connected_ && connect_deadline_ms_ && now_ms >= connect_deadline_ms_) return true;
  return reply_deadline_ms_ > 0 && now_ms >= reply_deadline_ms_;
}

}  // namespace gvk::fleet
