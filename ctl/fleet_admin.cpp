// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "ctl/fleet_admin.h"

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "ctl/ctl.h"
#include "gravlok/configuration.h"
#include "gravlok/fleet_connection.h"
#include "gravlok/fleet_link.h"
#include "gravlok/gravlok.h"

namespace gvk {

namespace {

// Connecting and every reply: an engine that does not answer costs this, never more.
constexpr timeval kDeadline{5, 0};

// One connection to a Redis server, plus the text of its latest failure. run() needs a successful
// open() first, since it uses the context unchecked. A success leaves an earlier failure text in
// why, so read it only right after a call that failed.
struct Session {
  std::unique_ptr<redisContext, decltype(&redisFree)> context{nullptr, &redisFree};
  std::string why;

  bool open(const fleet::Endpoint& at) {
    context.reset(redisConnectWithTimeout(at.address.c_str(), at.port, kDeadline));
    if (!context || context->err) {
      // hiredis returns null when it cannot even allocate a context; otherwise the reason sits in
      // errstr. That text is copied before the reset frees the context holding it.
      why = at.text() + ": " + (context ? std::string(context->errstr) : std::string("cannot connect"));
      context.reset();
      return false;
    }
    // The timeout passed at connecting covers the connect; this one limits the commands that
    // follow.
    redisSetTimeout(context.get(), kDeadline);
    return true;
  }

  using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;
  // Arguments travel with their lengths, so spaces or NUL bytes in a value need no quoting. The
  // pointers borrow from argv, which outlives the call.
  Reply run(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    std::vector<size_t> lengths;
    for (const std::string& a : argv) {
      args.push_back(a.c_str());
      lengths.push_back(a.size());
    }
    Reply reply(static_cast<redisReply*>(
                    redisCommandArgv(context.get(), static_cast<int>(args.size()), args.data(), lengths.data())),
                &freeReplyObject);
    // No reply means the connection itself failed; an error reply is the server's refusal, and the
    // connection stays usable after it.
    if (!reply) why = context->errstr;
    else if (reply->type == REDIS_REPLY_ERROR) why = std::string(reply->str, reply->len);
    return reply;
  }
};

bool is_error(const Session::Reply& reply) { return !reply || reply->type == REDIS_REPLY_ERROR; }

// The engine: the first FLEET line that answers, or the master a Sentinel names.
std::optional<fleet::Endpoint> find_engine(const FleetConfiguration& f, Session& probe, std::string& why) {
  // Sentinels are asked in order, and a failure moves on to the next, so why ends up holding the
  // last one's.
  for (const std::string& text : f.sentinels) {
    const std::optional<fleet::Endpoint> sentinel = fleet::Endpoint::parse(text);
    if (!sentinel || !probe.open(*sentinel)) {
      why = "sentinel " + probe.why;
      continue;
    }
    const Session::Reply reply = probe.run({"SENTINEL", "get-master-addr-by-name", f.master_name});
    // An unknown master gets a nil reply, not an error, hence the type check before the elements
    // are touched.
    if (is_error(reply) || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
      why = "sentinel " + text + " names no master " + f.master_name;
      continue;
    }
    const std::string address(reply->element[0]->str, reply->element[0]->len);
    const int port = std::atoi(reply->element[1]->str);
    if (const auto engine = fleet::Endpoint::parse(
            (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port)))
      return engine;
  }
  // The first engine is only parsed here; the caller's open() shows whether it answers.
  if (!f.engines.empty()) return fleet::Endpoint::parse(f.engines.front());
  return std::nullopt;
}

}  // namespace

// Checks the target before reading any file or using the network, then loads configuration and
// credentials, finds the engine, authenticates and sends the change as one transaction.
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
  const std::optional<fleet::Endpoint> engine = find_engine(f, session, why);
  // Opening the engine replaces the connection left from the sentinel search. Without an engine
  // the search's reason is reported, otherwise the session's.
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
      // An absolute time: with now 1000 and max_seconds 3600 the pardon ends at 4600.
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
      // HDEL of an absent field answers 0, not an error, so trusting a host twice succeeds.
      change = {"HDEL", std::string(fleet::kDistrustKey), order.target};
      done = "trusted " + order.target + " again";
      break;
  }
  // The tilde lets the engine trim the stream to roughly this length, and the asterisk has it
  // assign the entry's ID. Field and value pairs must follow these.
  std::vector<std::string> xadd{"XADD", std::string(fleet::kAdminFeedKey), "MAXLEN", "~",
                                std::to_string(fleet::kFeedLength), "*"};
  for (const auto& [field, value] : fleet::admin_fields(entry)) {
    xadd.push_back(field);
    xadd.push_back(value);
  }
  // The standing key and the feed's entry together, or neither.
  const bool queued = !is_error(session.run({"MULTI"})) && !is_error(session.run(change)) &&
                      !is_error(session.run(xadd));
  // Saved first, because DISCARD can fail too, as when MULTI was refused, and would overwrite the
  // real reason.
  const std::string refusal = session.why;
  const Session::Reply exec = session.run({queued ? "EXEC" : "DISCARD"});
  if (!queued) session.why = refusal;
  if (!queued || is_error(exec) || exec->type != REDIS_REPLY_ARRAY) {
    // Redis starts an access-control denial with NOPERM, which gets the refused status instead of
    // plain failure.
    const bool denied = session.why.find("NOPERM") != std::string::npos;
    err << "gravlok-ctl: the engine did not take the order: " << session.why << "\n";
    return denied ? kCtlRefused : kCtlFailure;
  }
  out << done << "\n";
  return kCtlSuccess;
}

}  // namespace gvk
