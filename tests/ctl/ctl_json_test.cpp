// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// gravlok-ctl's machine-readable answers: every command's --json output is
// one JSON document with the fields its schema names, taken from a daemon
// in-process (its channel served from a thread of the test); the text
// answers stay as they were.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctl/ctl.h"
#include "gravlok/control.h"
#include "gravlok/control_json.h"
#include "gravlok/daemon.h"
#include "support/datagrams.h"
#include "support/recording_runner.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using Json = nlohmann::json;

class CtlJsonTest : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(layout.configuration, "MA 192.0.2.10\nBP 23\n");
    test::write_file(layout.proc_stat, "cpu  300 0 100 600 0 0 0\n");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    tcp_feeder = UniqueFd(pair[1]);
    daemon.log.set_path(layout.activity_log.c_str());
    daemon.take_start_time();
    daemon.own_pid = 4321;
    daemon.load_configuration_file();
    daemon.set_sockets(UniqueFd(), UniqueFd(pair[0]), UniqueFd());
  }
  void TearDown() override { stop_serving(); }

  // The daemon's own answers, served until stop_serving(); the daemon is
  // touched by the server thread alone meanwhile.
  void serve() {
    std::string why;
    ASSERT_TRUE(channel.open(layout.control_socket, why)) << why;
    server = std::thread([this] {
      std::time_t tick = now;
      while (!stop) {
        channel.serve(++tick, [this](std::string_view line) {
          return answer_control_request(daemon.control_view, line, now);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop_serving() {
    stop = true;
    if (server.joinable()) server.join();
  }
  struct Result {
    int status;
    std::string out, err;
  };
  Result run(std::vector<std::string_view> args) {
    std::ostringstream out, err;
    const int status = run_ctl(layout, args, out, err);
    return {status, out.str(), err.str()};
  }
  void offend(const char* source, int port) {
    const std::vector<uint8_t> probe = test::tcp_datagram(source, 4000, "192.0.2.10", port);
    ASSERT_EQ(send(tcp_feeder.get(), probe.data(), probe.size(), 0), static_cast<ssize_t>(probe.size()));
    daemon.poll_tick();
  }

  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  test::RecordingRunner runner;
  std::time_t now = 1797424496;  // 2026-12-16T12:34:56Z
  Gravlok daemon{layout, runner, [this] { return now; }, [](pid_t, int) {}};
  UniqueFd tcp_feeder;
  ControlChannel channel{[](int) { return std::optional<uid_t>(0); }};
  std::thread server;
  std::atomic<bool> stop = false;
};

// Every time as seconds and as its ISO 8601 UTC stamp: the pair agrees.
void expect_time_pair(const Json& object, const std::string& name) {
  ASSERT_TRUE(object.contains(name)) << name;
  ASSERT_TRUE(object.contains(name + "_iso")) << name;
  if (object[name].is_null()) {
    EXPECT_TRUE(object[name + "_iso"].is_null()) << name;
    return;
  }
  EXPECT_EQ(object[name + "_iso"], iso_utc(object[name].get<std::time_t>())) << name;
}

struct SchemaCase {
  std::vector<std::string_view> args;
  int status;
  std::vector<const char*> fields;  // besides version, answer and now
};

TEST_F(CtlJsonTest, EveryCommandGivesOneDocumentWithItsSchemasFields) {
  ASSERT_EQ(daemon.blacklist.block_by_administrator(*Ipv4Address::parse("198.51.100.8")), true);
  daemon.poll_tick();
  daemon.poll_tick();
  runner.exit_status[layout.block_ip] = 1 << 8;  // BlockIP ends with exit status 1
  offend("198.51.100.7", 23);
  daemon.poll_tick();
  daemon.poll_tick();

  const std::vector<SchemaCase> cases = {
      {{"status", "--json"}, kCtlSuccess,
       {"pid", "running_since", "running_since_iso", "packet_log", "blocks", "blocks6", "resolver_state",
        "resolver_state6", "last_minute", "mode", "watched", "failed_commands", "table_missing_at",
        "table_missing_at_iso", "kernel_hold", "kernel_holds", "kernel_held"}},
      {{"list", "--json"}, kCtlSuccess, {"query", "blocks", "damaged_records"}},
      {{"--json", "list", "198.51.100.0/24"}, kCtlSuccess, {"query", "blocks", "damaged_records"}},
      {{"list", "--json", "198.51.100.7"}, kCtlSuccess, {"query", "blocks", "damaged_records"}},
      {{"fleet", "--json"}, kCtlSuccess, {"on"}},
      {{"check-config", "--json"}, kCtlSuccess,
       {"file", "readable", "errors", "warnings", "problems", "watching", "mode"}},
  };
  serve();
  for (const SchemaCase& c : cases) {
    std::string words;
    for (std::string_view a : c.args) words += std::string(a) + " ";
    SCOPED_TRACE(words);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // One document, nothing after it.
    Json j;
    ASSERT_NO_THROW(j = Json::parse(r.out)) << r.out;
    EXPECT_EQ(j["version"], kJsonSchemaVersion);
    EXPECT_TRUE(j["answer"].is_string());
    expect_time_pair(j, "now");
    for (const char* field : c.fields) EXPECT_TRUE(j.contains(field)) << field << " in " << r.out;
    if (j.contains("running_since")) expect_time_pair(j, "running_since");
  }
  // Argument of "status" --json as before: wrong words are a usage error.
  EXPECT_EQ(run({"status", "--json", "now"}).status, kCtlUsage);
  EXPECT_EQ(run({"list", "--json", "not-an-address"}).status, kCtlUsage);

  const Json list = Json::parse(run({"list", "--json"}).out);
  ASSERT_EQ(list["blocks"].size(), 2u) << list.dump();
  for (const Json& b : list["blocks"]) {
    for (const char* field : {"key", "family", "prefix_length", "would_block", "seconds_left", "ends", "since",
                              "verdicts", "origin", "origin_kind", "rule", "port", "reporter", "name",
                              "in_packet_filter", "last_failure"})
      EXPECT_TRUE(b.contains(field)) << field;
    expect_time_pair(b, "ends");
    expect_time_pair(b, "since");
  }
  const Json& by_rule = list["blocks"][1];
  EXPECT_EQ(by_rule["key"], "198.51.100.7");
  EXPECT_EQ(by_rule["family"], "ipv4");
  EXPECT_EQ(by_rule["seconds_left"], 7200);
  EXPECT_EQ(by_rule["ends"], now + 7200);
  EXPECT_EQ(by_rule["origin"], "BP port 23");
  EXPECT_EQ(by_rule["origin_kind"], "rule");
  EXPECT_EQ(by_rule["rule"], "BP");
  EXPECT_EQ(by_rule["port"], 23);
  EXPECT_EQ(by_rule["in_packet_filter"], false);
  ASSERT_TRUE(by_rule["last_failure"].is_object()) << by_rule.dump();
  EXPECT_EQ(by_rule["last_failure"]["program"], "BlockIP");
  EXPECT_EQ(by_rule["last_failure"]["why"], "exit status 1");
  EXPECT_EQ(by_rule["last_failure"]["at"], now);
  const Json& by_hand = list["blocks"][0];
  EXPECT_EQ(by_hand["key"], "198.51.100.8");
  EXPECT_EQ(by_hand["origin_kind"], "administrator");
  EXPECT_TRUE(by_hand["rule"].is_null());
  EXPECT_TRUE(by_hand["port"].is_null());
  EXPECT_EQ(by_hand["in_packet_filter"], true);
  EXPECT_TRUE(by_hand["last_failure"].is_null());

  const Json status = Json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(status["pid"], 4321);
  EXPECT_EQ(status["blocks"], 2);
  EXPECT_EQ(status["watched"], Json::array({"192.0.2.10"}));
  ASSERT_EQ(status["failed_commands"].size(), 1u);
  EXPECT_EQ(status["failed_commands"][0]["program"], "BlockIP");
  EXPECT_EQ(status["failed_commands"][0]["count"], 1);
  EXPECT_EQ(Json::parse(run({"fleet", "--json"}).out)["on"], false);
}

TEST_F(CtlJsonTest, ListOfOneAddressOrNetworkTellsOnlyTheBlocksItShares) {
  for (const char* a : {"198.51.100.7", "198.51.100.9", "203.0.113.5"})
    daemon.blacklist.block_by_administrator(*Ipv4Address::parse(a));
  for (const std::string* program : {&layout.block_ip6, &layout.unblock_ip6}) {
    test::write_file(*program, "#!/bin/sh\n");
    chmod(program->c_str(), 0755);
  }
  daemon.blacklist.block_by_administrator(*BlockKey::parse_ipv6("2001:db8:1:2::/64"));
  serve();
  const struct {
    const char* query;
    std::vector<std::string> keys;
  } cases[] = {
      {"198.51.100.7", {"198.51.100.7"}},
      {"198.51.100.0/24", {"198.51.100.7", "198.51.100.9"}},
      {"0.0.0.0/0", {"198.51.100.7", "198.51.100.9", "203.0.113.5"}},
      {"10.0.0.1", {}},
      {"::ffff:203.0.113.5", {"203.0.113.5"}},
      {"2001:db8:1:2::99", {"2001:db8:1:2::/64"}},   // an address inside the blocked network
      {"2001:db8::/32", {"2001:db8:1:2::/64"}},      // a wider network that holds it
      {"2001:db8:1:3::/64", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Result json = run({"list", "--json", c.query});
    ASSERT_EQ(json.status, kCtlSuccess) << json.err;
    const Json j = Json::parse(json.out);
    EXPECT_EQ(j["query"], c.query);
    std::vector<std::string> keys;
    for (const Json& b : j["blocks"]) keys.push_back(b["key"]);
    EXPECT_EQ(keys, c.keys);
    // The text list of the query: the same blocks, in the lines "list" prints.
    const Result text = run({"list", c.query});
    ASSERT_EQ(text.status, kCtlSuccess) << text.err;
    size_t lines = 0;
    for (const char ch : text.out) lines += ch == '\n';
    EXPECT_EQ(lines, c.keys.size()) << text.out;
    for (const std::string& k : c.keys) EXPECT_NE(text.out.find(k + " "), std::string::npos) << text.out;
  }
}

TEST_F(CtlJsonTest, CheckConfigJsonHasTheProblemsAndTheStatusOfTheText) {
  test::write_file(layout.configuration, "MA 192.0.2.10\nBP telnet\nNB 10.0.0.1/24\n");
  const Result text = run({"check-config"});
  const Result json = run({"check-config", "--json"});
  EXPECT_EQ(json.status, text.status);
  const Json j = Json::parse(json.out);
  EXPECT_EQ(j["file"], layout.configuration);
  EXPECT_EQ(j["errors"], 1);
  EXPECT_EQ(j["warnings"], 1);
  ASSERT_EQ(j["problems"].size(), 2u);
  EXPECT_EQ(j["problems"][0]["kind"], "error");
  EXPECT_EQ(j["problems"][0]["line_number"], 2);
  EXPECT_EQ(j["problems"][0]["line"], "BP telnet");
  EXPECT_EQ(j["watching"], "192.0.2.10");
  const Json errors_only = Json::parse(run({"check-config", "--errors-only", "--json"}).out);
  EXPECT_EQ(errors_only["problems"].size(), 1u);
  std::filesystem::remove(layout.configuration);
  const Result missing = run({"check-config", "--json"});
  EXPECT_EQ(missing.status, kCtlConfigErrors);
  EXPECT_EQ(Json::parse(missing.out)["readable"], false);
}

}  // namespace
}  // namespace gvk
