// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-bench-fleet-reporters: speaks to the fleet's engine as many
// members at once, each writing blocks into its own keys exactly as a
// member's link does (the hash field and the feed entry in one
// transaction), one new address per block, the reporters taken in turn.
// Bounded by a count and by a hard time limit.
//
//   --engine ADDRESS:PORT   the engine (numeric)
//   --users FILE            one line "USER PASSWORD" per reporter
//   --rate N                blocks a second in all (1000); 0 = as fast as possible
//   --count N               at most N blocks (rate x seconds)
//   --seconds S             stops after S seconds whatever happens (5, at most 600)
//   --first ADDRESS         the first address blocked (198.18.0.1)
//   --block-seconds N       the time each block has left (3600)
//   --class NAME            the rule class reported (PS)
//   --publish yes|no        first mark each reporter's hash as fully published (yes)
//
// Prints one line: "sent=N seconds=S rate=R errors=E".
#include <hiredis/hiredis.h>
#include <time.h>

#include <cinttypes>
#include <cmath>
#include <fstream>
#include <memory>

#include "bench/bench_support.h"
#include "gravlok/fleet_keys.h"

namespace gvk::bench {
namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
using Reply = std::unique_ptr<redisReply, ReplyFree>;

struct Reporter {
  std::string user;
  Context context;
  int pending = 0;  // replies appended and not read yet
};

Reply command(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lengths;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  return Reply(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lengths.data())));
}

void append(Reporter& r, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lengths;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  if (redisAppendCommandArgv(r.context.get(), static_cast<int>(args.size()), args.data(), lengths.data()) != REDIS_OK)
    throw std::runtime_error(r.user + ": cannot queue a command");
  ++r.pending;
}

// Reads every reply owed; counts refusals and aborted transactions.
uint64_t collect(Reporter& r) {
  uint64_t errors = 0;
  for (; r.pending > 0; --r.pending) {
    void* raw = nullptr;
    if (redisGetReply(r.context.get(), &raw) != REDIS_OK)
      throw std::runtime_error(r.user + ": connection lost: " + r.context->errstr);
    const Reply reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR || reply->type == REDIS_REPLY_NIL) ++errors;
  }
  return errors;
}

std::vector<Reporter> connect_all(const std::string& engine, const std::string& users_file, bool publish) {
  const size_t colon = engine.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("--engine needs ADDRESS:PORT");
  const std::string host = engine.substr(0, colon);
  const int port = std::stoi(engine.substr(colon + 1));
  std::ifstream in(users_file);
  if (!in) throw std::runtime_error("cannot read " + users_file);
  std::vector<Reporter> out;
  std::string user, password;
  const std::string now = std::to_string(::time(nullptr));
  while (in >> user >> password) {
    const timeval timeout{5, 0};
    Context c(redisConnectWithTimeout(host.c_str(), port, timeout));
    if (!c || c->err) throw std::runtime_error("cannot reach " + engine + (c ? std::string(": ") + c->errstr : ""));
    const Reply auth = command(c.get(), {"AUTH", user, password});
    if (!auth || auth->type == REDIS_REPLY_ERROR) throw std::runtime_error(user + ": refused by the engine");
    if (publish) {
      const Reply mark = command(c.get(), {"HSET", fleet::blocks_key(user), std::string(fleet::kPublishedField), now});
      if (!mark || mark->type == REDIS_REPLY_ERROR) throw std::runtime_error(user + ": cannot write its own hash");
    }
    out.push_back(Reporter{user, std::move(c), 0});
  }
  if (out.empty()) throw std::runtime_error("no reporter in " + users_file);
  return out;
}

int run(const Options& options) {
  const double seconds = options.seconds(5);
  const double rate = options.number("rate", 1000);
  const double count_option = options.number("count", rate > 0 ? rate * seconds : 0);
  if (rate < 0 || count_option <= 0) throw std::invalid_argument("--rate and --count must be positive");
  const auto count = static_cast<uint64_t>(count_option);
  const uint32_t first = parse_ipv4(options.text("first", "198.18.0.1"));
  const auto block_seconds = static_cast<time_t>(options.number("block-seconds", 3600));
  const std::string rule_class = options.text("class", "PS");
  if (!fleet::is_rule_class(rule_class)) throw std::invalid_argument("--class is not a rule class");

  std::vector<Reporter> reporters =
      connect_all(options.required("engine"), options.required("users"), options.text("publish", "yes") == "yes");
  const int64_t start = now_ns();
  const auto deadline = start + static_cast<int64_t>(seconds * 1e9);
  uint64_t sent = 0, errors = 0;
  // Paced in slots of a millisecond; unpaced in batches of this many blocks.
  constexpr uint64_t kBatch = 2000;
  std::vector<size_t> touched;
  while (sent < count && now_ns() < deadline) {
    uint64_t target = count;
    if (rate > 0) {
      const double elapsed = static_cast<double>(now_ns() - start) / 1e9;
      target = std::min<uint64_t>(count, static_cast<uint64_t>(std::floor(elapsed * rate)) + 1);
    } else {
      target = std::min(count, sent + kBatch);
    }
    touched.clear();
    const time_t end = ::time(nullptr) + block_seconds;
    for (; sent < target; ++sent) {
      const size_t which = sent % reporters.size();
      Reporter& r = reporters[which];
      const fleet::Report report{fleet::Key::ipv4(first + static_cast<uint32_t>(sent)), end, rule_class};
      std::vector<std::string> xadd{"XADD", fleet::feed_key(r.user), "MAXLEN", "~", std::to_string(fleet::kFeedLength), "*"};
      for (const auto& [name, value] : fleet::feed_fields(fleet::FeedEntry{fleet::FeedEntry::Op::block, report})) {
        xadd.push_back(name);
        xadd.push_back(value);
      }
      if (r.pending == 0) touched.push_back(which);
      append(r, {"MULTI"});
      append(r, {"HSET", fleet::blocks_key(r.user), report.key.text(), fleet::format_report_value(end, rule_class)});
      append(r, xadd);
      append(r, {"EXEC"});
    }
    for (size_t which : touched) errors += collect(reporters[which]);
    if (rate > 0 && sent < count) {
      const timespec pause{0, 1'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  const double took = static_cast<double>(now_ns() - start) / 1e9;
  std::printf("sent=%" PRIu64 " seconds=%.3f rate=%.1f errors=%" PRIu64 "\n", sent, took,
              took > 0 ? static_cast<double>(sent) / took : 0.0, errors);
  return errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace gvk::bench

int main(int argc, char** argv) {
  try {
    return gvk::bench::run(gvk::bench::Options(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gravlok-bench-fleet-reporters: %s\n", e.what());
    return 2;
  }
}
