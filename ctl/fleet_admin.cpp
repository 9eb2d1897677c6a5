// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "ctl/fleet_admin.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "ctl/ctl.h"
#include "gravlok/configuration.h"
#include "gravlok/fleet_connection.h"
#include "gravlok/fleet_link.h"
#include "gravlok/fleet_tls.h"
#include "gravlok/gravlok.h"

namespace gvk {

namespace {

// Connecting and every reply: an engine that does not answer costs this, never more.
constexpr int64_t kDeadlineMs = 5000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The daemon's own connection (TLS when configured), waited on here.
struct Session {
  fleet::EngineConnection connection;
  std::shared_ptr<const fleet::TlsClient> tls;
  std::string why;

  // What the commands here need of a reply, kept past it.
  struct Copy {
    int type = REDIS_REPLY_NIL;
    std::string text;
    std::vector<std::string> parts;  // an array's strings and numbers
  };
  using Reply = std::optional<Copy>;

  // Polls until done() or the connection ends or is late.
  template <typename Done>
  bool wait(Done done) {
    while (connection.is_open() && !done()) {
      if (connection.overdue(now_ms())) {
        why = "no answer within " + std::to_string(kDeadlineMs / 1000) + " s";
        connection.close();
        return false;
      }
      pollfd p{connection.fd(), connection.events(), 0};
      if (poll(&p, 1, 50) > 0) connection.on_ready(p.revents, now_ms());
    }
    return done();
  }

  bool open(const fleet::Endpoint& at) {
    if (!connection.open(at, now_ms(), kDeadlineMs, kDeadlineMs, tls) ||
        !wait([this] { return connection.is_connected(); })) {
      why = at.text() + ": " + (connection.why().empty() ? why : connection.why());
      return false;
    }
    return true;
  }

  Reply run(const std::vector<std::string>& argv) {
    Reply copy;
    bool answered = false;
    const auto text_of = [](const redisReply* r) {
      if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
      return r->str ? std::string(r->str, r->len) : std::string();
    };
    const bool sent = connection.command(
        argv,
        [&](const redisReply* r) {
          answered = true;
          if (r == nullptr) return;
          copy = Copy{r->type, text_of(r), {}};
          for (size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i)
            copy->parts.push_back(text_of(r->element[i]));
        },
        now_ms());
    if (!sent || !wait([&] { return answered; }) || !copy) {
      if (!connection.why().empty()) why = connection.why();
      return std::nullopt;
    }
    if (copy->type == REDIS_REPLY_ERROR) why = copy->text;
    return copy;
  }
};

bool is_error(const Session::Reply& reply) { return !reply || reply->type == REDIS_REPLY_ERROR; }

// The engine: the first FLEET line that answers, or the master a Sentinel names.
std::optional<fleet::Endpoint> find_engine(const FleetConfiguration& f, Session& probe, std::string& why) {
  for (const std::string& text : f.sentinels) {
    const std::optional<fleet::Endpoint> sentinel = fleet::Endpoint::parse(text);
    if (!sentinel || !probe.open(*sentinel)) {
      why = "sentinel " + probe.why;
      continue;
    }
    const Session::Reply reply = probe.run({"SENTINEL", "get-master-addr-by-name", f.master_name});
    if (is_error(reply) || reply->type != REDIS_REPLY_ARRAY || reply->parts.size() != 2) {
      why = "sentinel " + text + " names no master " + f.master_name;
      continue;
    }
    const std::string address = reply->parts[0];
    const int port = std::atoi(reply->parts[1].c_str());
    if (const auto engine = fleet::Endpoint::parse(
            (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port)))
      return engine;
  }
  if (!f.engines.empty()) return fleet::Endpoint::parse(f.engines.front());
  return std::nullopt;
}

}  // namespace

int run_fleet_admin(const Layout& layout, const FleetAdminOrder& order, std::time_t now, std::ostream& out,
                    std::ostream& err) {
  std::optional<fleet::Key> key;
  if (order.kind == FleetAdminOrder::Kind::pardon) {
    key = fleet::Key::parse(order.target);
    if (!key) key = fleet::Key::from_numeric(order.target);
    if (!key) {
      err << "gravlok-ctl: not an address or a network prefix: " << order.target << "\n";
      return kCtlUsage;
    }
  } else if (!fleet::is_host_name(order.target)) {
    err << "gravlok-ctl: not a member's name (1 to 64 of A-Z a-z 0-9 . _ -): " << order.target << "\n";
    return kCtlUsage;
  }
  const auto config = std::make_unique<Configuration>();
  int error = 0;
  if (!load_configuration(*config, layout.configuration.c_str(), &error)) {
    err << "gravlok-ctl: cannot read configuration " << layout.configuration << "\n";
    return kCtlFailure;
  }
  const FleetConfiguration& f = config->fleet;
  if (!f.on()) {
    err << "gravlok-ctl: the fleet is off (no FLEET or FLEETSENTINEL line in " << layout.configuration << ")\n";
    return kCtlFailure;
  }
  std::string why;
  const std::optional<fleet::Credentials> credentials = fleet::read_credentials(layout.fleet_admin_credentials, why);
  if (!credentials) {
    err << "gravlok-ctl: the administrator's credentials: " << why << "\n";
    return kCtlRefused;
  }
  Session session;
  if (f.tls_wanted()) {
    session.tls = fleet::load_tls(f.tls_ca, f.tls_certificate, f.tls_key, f.tls_name, why);
    if (!session.tls || f.tls_invalid) {
      err << "gravlok-ctl: the fleet's TLS: "
          << (session.tls ? "a FLEETCA, FLEETCERT, FLEETKEY or FLEETTLSNAME line cannot be read" : why) << "\n";
      return kCtlFailure;
    }
  }
  const std::optional<fleet::Endpoint> engine = find_engine(f, session, why);
  if (!engine || !session.open(*engine)) {
    err << "gravlok-ctl: cannot reach the fleet's engine: " << (engine ? session.why : why) << "\n";
    return kCtlFailure;
  }
  if (is_error(session.run({"AUTH", credentials->user, credentials->password}))) {
    err << "gravlok-ctl: the engine refused the administrator's credentials: " << session.why << "\n";
    return kCtlRefused;
  }

  fleet::AdminEntry entry;
  std::vector<std::string> change;
  std::string done;
  switch (order.kind) {
    case FleetAdminOrder::Kind::pardon:
      entry.op = fleet::AdminEntry::Op::pardon;
      entry.key = *key;
      entry.end = now + f.max_seconds;  // no remote block of it outlasts this
      change = {"HSET", std::string(fleet::kPardonsKey), key->text(), std::to_string(entry.end)};
      done = "pardoned " + key->text() + " on every member for " + std::to_string(f.max_seconds) + " s";
      break;
    case FleetAdminOrder::Kind::distrust:
      entry.op = fleet::AdminEntry::Op::distrust;
      entry.host = order.target;
      change = {"HSET", std::string(fleet::kDistrustKey), order.target, std::to_string(now)};
      done = "distrusted " + order.target + ": what it alone reported is lifted, and it is ignored until trusted";
      break;
    case FleetAdminOrder::Kind::trust:
      entry.op = fleet::AdminEntry::Op::trust;
      entry.host = order.target;
      change = {"HDEL", std::string(fleet::kDistrustKey), order.target};
      done = "trusted " + order.target + " again";
      break;
  }
  std::vector<std::string> xadd{"XADD", std::string(fleet::kAdminFeedKey), "MAXLEN", "~",
                                std::to_string(fleet::kFeedLength), "*"};
  for (const auto& [field, value] : fleet::admin_fields(entry)) {
    xadd.push_back(field);
    xadd.push_back(value);
  }
  // The standing key and the feed's entry together, or neither.
  const bool queued = !is_error(session.run({"MULTI"})) && !is_error(session.run(change)) &&
                      !is_error(session.run(xadd));
  const std::string refusal = session.why;
  const Session::Reply exec = session.run({queued ? "EXEC" : "DISCARD"});
  if (!queued) session.why = refusal;
  if (!queued || is_error(exec) || exec->type != REDIS_REPLY_ARRAY) {
    const bool denied = session.why.find("NOPERM") != std::string::npos;
    err << "gravlok-ctl: the engine did not take the order: " << session.why << "\n";
    return denied ? kCtlRefused : kCtlFailure;
  }
  out << done << "\n";
  return kCtlSuccess;
}

}  // namespace gvk
