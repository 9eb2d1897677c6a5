// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The fleet link against a real engine: a redis-server started by each test
// on a free loopback port, without persistence, under the shipped example
// ACL file, and killed by its pid when the test ends.
#include "gravlok/fleet_link.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "gravlok/fleet_node.h"
#include "support/fleet_engine.h"
#include "support/temp_dir.h"

namespace gvk::fleet {
namespace {

using test::TempDir;

using test::Client;
using test::Engine;
using test::kRedisServer;
using test::free_loopback_port;
using test::monotonic_ms;

// Every Host's clock starts here and stands still unless a test moves it, so ends are exact: a
// block of 3600 seconds ends at 1900003600, the number the forged entries below spell out.
constexpr std::time_t kBase = 1'900'000'000;

// The parse result is dereferenced unchecked, so the text must be a canonical key.
Key key(const char* text) { return *Key::parse(text); }

// One host: its node, what it holds and what it was told.
struct Host {
  std::string name;
  std::set<Key> held;
  std::map<Key, LiveBlock> live;  // the daemon's blacklist, as far as the test needs it
  Decisions decisions;
  std::vector<LinkState> states;
  std::vector<std::string> oversized;
  // Wall clock for the ends of blocks, read by the node through a lambda. The link's timers run on
  // monotonic_ms() instead, so this one can stand still while the link works.
  std::time_t now = kBase;
  // Declared last, so the containers its hooks use are built before it and destroyed after it. The
  // hooks capture this, so a Host must stay where it was built.
  FleetNode node;

  Host(const std::string& host, const Engine& engine, const std::vector<std::string>& members,
       std::optional<Credentials> credentials = std::nullopt, std::optional<Endpoint> sentinel = std::nullopt,
       const std::function<void(LinkSettings&)>& adjust = {})
      : name(host),
        node(policy_for(host), adjusted(link_for(host, engine, members, std::move(credentials), sentinel), adjust),
             NodeHooks{
                 .held = [this](const Key& k) { return held.count(k) > 0; },
                 .live =
                     [this] {
                       std::vector<LiveBlock> out;
                       for (const auto& [k, b] : live) out.push_back(b);
                       return out;
                     },
                 .decide =
                     [this](const Decision& d) {
                       decisions.push_back(d);
                       if (d.kind == Decision::Kind::apply) held.insert(d.key);
                       if (d.kind == Decision::Kind::lift) {
                         held.erase(d.key);
                         live.erase(d.key);
                         node.on_block_ended(d.key);
                       }
                     },
                 .link_state = [this](LinkState s, const std::string&) { states.push_back(s); },
                 .own_since = {},
                 .oversized = [this](const std::string& r, long long, long long) { oversized.push_back(r); },
             },
             [this] { return now; }) {}

  static LinkSettings adjusted(LinkSettings l, const std::function<void(LinkSettings&)>& adjust) {
    if (adjust) adjust(l);
    return l;
  }
  static PolicySettings policy_for(const std::string& host) {
    PolicySettings p;
    p.self = host;
    return p;
  }
  static LinkSettings link_for(const std::string& host, const Engine& engine, const std::vector<std::string>& members,
                               std::optional<Credentials> credentials, std::optional<Endpoint> sentinel = std::nullopt) {
    LinkSettings l;
    if (sentinel) l.sentinels = {*sentinel};
    else l.engines = {engine.endpoint()};
    l.self = host;
    l.reporters = members;
    l.credentials = credentials ? credentials : Credentials{host, "CHANGE-ME-" + host};
    l.block_ms = 200;
    l.backoff_min_ms = 50;
    l.backoff_max_ms = 200;
    return l;
  }

  // Blocks k as the daemon would on its own verdict. Both containers are filled before the node is
  // told, so a hook called from inside on_local_block() already sees the block.
  void block(const char* k, std::time_t seconds = 3600) {
    const Report r{key(k), now + seconds, "BP"};
    live[r.key] = LiveBlock{r, false};
    held.insert(r.key);
    node.on_local_block(r, false, monotonic_ms());
  }
  // The reverse of block(): the key leaves both containers first, then the node hears of the
  // unblock to publish and of the block's end.
  void unblock(const char* k) {
    live.erase(key(k));
    held.erase(key(k));
    node.on_local_unblock(key(k), monotonic_ms());
    node.on_block_ended(key(k));
  }
  // Counts the decisions of one kind for a key over the host's whole life, so a test can see a
  // repeated or a passing one that held no longer shows.
  [[nodiscard]] size_t count(Decision::Kind kind, const char* k) const {
    return std::count_if(decisions.begin(), decisions.end(),
                         [&](const Decision& d) { return d.kind == kind && d.key == key(k); });
  }
};

// Runs the hosts' loops (poll, then tick) until done() or the time is up.
template <typename Done>
bool run_until(std::initializer_list<Host*> hosts, Done done, int64_t limit_ms = 5000) {
  // Each round ticks all hosts, tests done(), then polls them together. One thread drives
  // everything, so a host left out of the list makes no progress.
  for (const int64_t until = monotonic_ms() + limit_ms; monotonic_ms() < until;) {
    for (Host* h : hosts) h->node.tick(monotonic_ms());
    if (done()) return true;
    std::vector<pollfd> fds;
    std::vector<size_t> counts;
    for (Host* h : hosts) {
      pollfd some[FleetLink::kMaxPollFds];
      const size_t n = h->node.poll_fds(some);
      // All descriptors go into one array, and counts keeps each host's share. With shares of 2
      // and 1, the first host later gets entries 0 and 1, the second entry 2.
      fds.insert(fds.end(), some, some + n);
      counts.push_back(n);
    }
    // The wait is capped at 10 ms so that ticks, and the timers they drive, go on when no
    // descriptor is ready.
    poll(fds.data(), fds.size(), 10);
    size_t at = 0;
    size_t i = 0;
    for (Host* h : hosts) {
      h->node.after_poll(std::span<const pollfd>(fds.data() + at, counts[i]), monotonic_ms());
      at += counts[i++];
    }
  }
  // The last after_poll() may have brought what was waited for after done() was last asked.
  return done();
}

// True only if every link is up at this moment; a link whose engine has just died may still count
// until it notices.
bool all_up(std::initializer_list<Host*> hosts) {
  return std::all_of(hosts.begin(), hosts.end(), [](Host* h) { return h->node.link().state() == LinkState::up; });
}

// Gives each test its own directory and a freshly started engine. Without the server program the
// tests are skipped, not failed.
class FleetLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kRedisServer, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps)";
    ASSERT_TRUE(engine.start()) << test::read_file(dir / "redis.log");
  }
  TempDir dir;
  // Declared after dir, so the engine is destroyed before the directory it was given.
  Engine engine{dir};
};

TEST_F(FleetLinkTest, ABlockOnOneHostIsAppliedOnTheOthersAndLiftedWithIt) {
  Host h1("h1", engine, {"h1", "h2", "h3"}), h2("h2", engine, {"h1", "h2", "h3"}), h3("h3", engine, {"h1", "h2", "h3"});
  ASSERT_TRUE(run_until({&h1, &h2, &h3}, [&] { return all_up({&h1, &h2, &h3}); })) << h1.node.link().last_error();

  h1.block("198.51.100.7");
  ASSERT_TRUE(run_until({&h1, &h2, &h3}, [&] { return h2.held.count(key("198.51.100.7")) && h3.held.count(key("198.51.100.7")); }));
  EXPECT_EQ(h2.decisions.back().reporter, "h1");
  // The end is kBase + 3600 and h2's clock still reads kBase, so the full 3600 seconds remain.
  EXPECT_EQ(h2.decisions.back().seconds, 3600);
  // No echo: the hosts that applied it publish nothing, so h1 hears nothing back.
  EXPECT_TRUE(h1.decisions.empty());

  h1.unblock("198.51.100.7");
  ASSERT_TRUE(run_until({&h1, &h2, &h3}, [&] { return !h2.held.count(key("198.51.100.7")) && !h3.held.count(key("198.51.100.7")); }));
  EXPECT_EQ(h2.count(Decision::Kind::lift, "198.51.100.7"), 1u);
}

TEST_F(FleetLinkTest, AHostStartingLateCatchesUpWithWhatIsLiveOnly) {
  Host h1("h1", engine, {"h1", "h2"});
  ASSERT_TRUE(run_until({&h1}, [&] { return all_up({&h1}); }));
  h1.block("198.51.100.1");
  h1.block("198.51.100.2");
  h1.unblock("198.51.100.1");
  Client look(engine.port(), "h1", "CHANGE-ME-h1");
  // Waiting for all four entries makes sure that the block of .1 and its end are both in the
  // engine before h2 starts.
  ASSERT_TRUE(run_until({&h1}, [&] { return look.run({"XLEN", "gvk:r:h1:feed"}) == "4"; }));  // resync, 2 blocks, unblock

  Host h2("h2", engine, {"h1", "h2"});
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h2}); }));
  // A fresh block gives the test something definite to wait for; the absence of .1 alone would
  // also be true of a host that had applied nothing yet.
  h1.block("198.51.100.3");
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.held.count(key("198.51.100.3")) > 0; }));
  EXPECT_EQ(h2.held, (std::set<Key>{key("198.51.100.2"), key("198.51.100.3")}));
  EXPECT_EQ(h2.count(Decision::Kind::apply, "198.51.100.1"), 0u);
}

// First come writes the ACL must refuse, then one it must allow whose content lies about its
// reporter.
TEST_F(FleetLinkTest, NoHostCanWriteInAnothersNameAndForgedEntriesStayTheirWriters) {
  struct Forgery {
    const char* as;
    std::vector<std::string> command;
  };
  const Forgery forgeries[] = {
      {"h2", {"HSET", "gvk:r:h1:blocks", "198.51.100.9", "1900003600 BP"}},
      {"h2", {"XADD", "gvk:r:h1:feed", "*", "op", "block", "key", "198.51.100.9", "end", "1900003600", "class", "BP"}},
      {"h2", {"DEL", "gvk:r:h1:blocks"}},
      {"h2", {"HSET", "gvk:admin:pardons", "198.51.100.9", "1900003600"}},
      {"h2", {"FLUSHALL"}},
      {"", {"HSET", "gvk:r:h1:blocks", "198.51.100.9", "1900003600 BP"}},  // no user at all
  };
  for (const auto& f : forgeries) {
    std::string text = std::string("as '") + f.as + "':";
    for (const auto& word : f.command) text += " " + word;
    SCOPED_TRACE(text);
    Client forger(engine.port(), f.as, std::string("CHANGE-ME-") + f.as);
    // The first 8 characters are compared with "(error) ", so a refusal passes whatever its
    // wording.
    EXPECT_EQ(forger.run(f.command).substr(0, 8), "(error) ");
  }

  Host h1("h1", engine, {"h1", "h2", "h3"}), h3("h3", engine, {"h1", "h2", "h3"});
  ASSERT_TRUE(run_until({&h1, &h3}, [&] { return all_up({&h1, &h3}); }));
  // h2 claims in its own feed to speak for h1: the entry is h2's, and h2 has
  // not published since the engine started, so only the feed entry counts.
  Client h2(engine.port(), "h2", "CHANGE-ME-h2");
  // h2 may write to its own feed, so this command must succeed; only the extra reporter field is
  // false.
  EXPECT_NE(h2.run({"XADD", "gvk:r:h2:feed", "*", "op", "block", "key", "198.51.100.9", "end", "1900003600", "class",
                    "BP", "reporter", "h1"}).substr(0, 7),
            "(error)");
  ASSERT_TRUE(run_until({&h1, &h3}, [&] { return h1.held.count(key("198.51.100.9")) && h3.held.count(key("198.51.100.9")); }));
  for (const Host* h : {&h1, &h3}) {
    ASSERT_EQ(h->decisions.size(), 1u);
    // The reporter comes from the feed the entry was read from, not from the field inside it.
    // Exactly one decision also shows that no second report in h1's name was acted on.
    EXPECT_EQ(h->decisions[0].reporter, "h2");
  }
}

TEST_F(FleetLinkTest, AnEngineRestartedEmptyIsRefilledAndNothingIsLiftedMeanwhile) {
  Host h1("h1", engine, {"h1", "h2"}), h2("h2", engine, {"h1", "h2"});
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h1, &h2}); }));
  h1.block("198.51.100.1");
  h1.block("198.51.100.2");
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.held.size() == 2; }));

  engine.stop();
  // The links must have noticed the loss first, so that the changes below really happen offline.
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h1.node.link().state() != LinkState::up; }));
  // While the engine is away, h1's blocks change: .1 ends early, .3 is new.
  h1.unblock("198.51.100.1");
  h1.block("198.51.100.3");
  ASSERT_TRUE(engine.start());
  // Equality needs both halves of the refill: .3 has arrived and .1, whose unblock was never
  // published while the engine was away, is gone.
  ASSERT_TRUE(run_until({&h1, &h2}, [&] {
    return h2.held == std::set<Key>{key("198.51.100.2"), key("198.51.100.3")};
  }));
  // .2 stayed applied throughout: an empty engine is not an empty reporter.
  EXPECT_EQ(h2.count(Decision::Kind::lift, "198.51.100.2"), 0u);
  // A single apply shows that .2 was not dropped and applied again during the refill.
  EXPECT_EQ(h2.count(Decision::Kind::apply, "198.51.100.2"), 1u);
  Client look(engine.port(), "h1", "CHANGE-ME-h1");
  // h1 has also rewritten its own hash in the empty engine: the new block is there with its end,
  // the ended one is not.
  EXPECT_EQ(look.run({"HGET", "gvk:r:h1:blocks", "198.51.100.3"}), std::to_string(kBase + 3600) + " BP");
  EXPECT_EQ(look.run({"HEXISTS", "gvk:r:h1:blocks", "198.51.100.1"}), "0");
}

// A member writes far more into its own hash than any honest member can: the
// others read its size, refuse it with one word and keep following the rest.
TEST_F(FleetLinkTest, AMemberWhoseHashIsOverTheBoundIsRefusedAndTheOthersStillApply) {
  struct Swamp {
    const char* what;
    long fields;
    size_t value_bytes;
  };
  for (const Swamp& swamp : {Swamp{"400,000 fields", 400000, 10}, Swamp{"20 values of 900 KB", 20, 900u << 10},
                             Swamp{"one 2 MB value", 1, 2u << 20}}) {
    SCOPED_TRACE(swamp.what);
    Client h1(engine.port(), "h1", "CHANGE-ME-h1");
    ASSERT_EQ(h1.run({"DEL", "gvk:r:h1:blocks"}).size(), 1u);
    for (long at = 0; at < swamp.fields;) {
      std::vector<std::string> hset{"HSET", "gvk:r:h1:blocks", "@", "1"};
      for (long n = 0; n < 10000 && at < swamp.fields; ++n, ++at) {
        hset.push_back("10." + std::to_string(at >> 16 & 255) + "." + std::to_string(at >> 8 & 255) + "." +
                       std::to_string(at & 255));
        hset.push_back(std::string(swamp.value_bytes, '9'));
      }
      ASSERT_NE(h1.run(hset).substr(0, 7), "(error)");
    }
    Host h2("h2", engine, {"h1", "h2", "h3"}), h3("h3", engine, {"h1", "h2", "h3"});
    ASSERT_TRUE(run_until({&h2, &h3}, [&] { return all_up({&h2, &h3}) && !h3.oversized.empty(); }, 10000))
        << h3.node.link().last_error();
    EXPECT_EQ(h3.oversized, std::vector<std::string>{"h1"});
    // Its feed is refused with it; the others' blocks still apply.
    h1.run({"XADD", "gvk:r:h1:feed", "*", "op", "block", "key", "198.51.100.1", "end", std::to_string(kBase + 600),
            "class", "BP"});
    h2.block("198.51.100.2");
    ASSERT_TRUE(run_until({&h2, &h3}, [&] { return h3.held.count(key("198.51.100.2")) > 0; }));
    // Asked again (a resync), it is read again and refused again, silently.
    h1.run({"XADD", "gvk:r:h1:feed", "*", "op", "resync"});
    h2.block("198.51.100.3");
    ASSERT_TRUE(run_until({&h2, &h3}, [&] { return h3.held.count(key("198.51.100.3")) > 0; }));
    EXPECT_EQ(h3.held, (std::set<Key>{key("198.51.100.2"), key("198.51.100.3")}));
    EXPECT_EQ(h3.oversized.size(), 1u);
    EXPECT_EQ(h3.node.policy().oversized(), std::set<std::string>{"h1"});
  }
}

// The link over TLS: the engine's certificate checked against the CA given
// and against the engine's address or the name given, the client's own
// certificate shown to an engine that asks for one.
TEST(FleetLinkTls, SpreadsOverTlsAndRefusesAnEngineTheCaDoesNotVouchFor) {
  if (access(kRedisServer, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps)";
  TempDir dir;
  ASSERT_TRUE(test::make_certificates(dir)) << test::read_file(dir / "openssl.log");
  Engine engine(dir);
  engine.use_tls(dir / "engine.pem", dir / "engine.key", dir / "ca.pem", true);
  ASSERT_TRUE(engine.start()) << test::read_file(dir / "engine.log");
  const auto tls = [&](const char* ca, const char* name, bool client) {
    TlsFiles files{test::read_file(dir / ca), client ? test::read_file(dir / "client.pem") : "",
                   client ? test::read_file(dir / "client.key") : "", name};
    std::string why;
    auto made = TlsClient::make(files, why);
    EXPECT_TRUE(made) << why;
    return [made, port = engine.tls_port()](LinkSettings& l) {
      l.tls = made;
      l.engines = {Endpoint{"127.0.0.1", port}};
    };
  };
  Host h1("h1", engine, {"h1", "h2"}, std::nullopt, std::nullopt, tls("ca.pem", "", true));
  Host h2("h2", engine, {"h1", "h2"}, std::nullopt, std::nullopt, tls("ca.pem", "engine.example", true));
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h1, &h2}); })) << h1.node.link().last_error() << " / "
                                                                           << h2.node.link().last_error();
  h1.block("198.51.100.7");
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.held.count(key("198.51.100.7")) > 0; }));

  struct Refused {
    const char* what;
    const char* ca;
    const char* name;
    bool client;
    const char* why;
  };
  for (const Refused& r : {Refused{"another CA", "other-ca.pem", "", true, "certificate"},
                           Refused{"another name", "ca.pem", "wrong.example", true, "certificate"},
                           Refused{"no client certificate", "ca.pem", "", false, ""}}) {
    SCOPED_TRACE(r.what);
    Host h3("h3", engine, {"h1", "h3"}, std::nullopt, std::nullopt, tls(r.ca, r.name, r.client));
    EXPECT_FALSE(run_until({&h3}, [&] { return all_up({&h3}); }, 1500));
    EXPECT_NE(h3.node.link().last_error().find(r.why), std::string::npos) << h3.node.link().last_error();
    EXPECT_TRUE(h3.decisions.empty());
  }
}

TEST(FleetLinkTls, TakesOnlyWhatTheCredentialsChecksAllow) {
  TempDir dir;
  std::string why;
  EXPECT_FALSE(TlsClient::make(TlsFiles{"not a certificate", "", "", ""}, why));
  EXPECT_EQ(why, "the CA file holds no certificate");
  ASSERT_TRUE(test::make_certificates(dir)) << test::read_file(dir / "openssl.log");
  EXPECT_FALSE(TlsClient::make(TlsFiles{test::read_file(dir / "ca.pem"), test::read_file(dir / "client.pem"),
                                        test::read_file(dir / "engine.key"), ""},
                               why));  // a key that is not the certificate's
  EXPECT_TRUE(read_private_file(dir / "ca.pem", 1 << 20, why)) << why;
  chmod((dir / "ca.pem").c_str(), 0644);
  EXPECT_FALSE(read_private_file(dir / "ca.pem", 1 << 20, why));
  EXPECT_NE(why.find("mode 0600"), std::string::npos) << why;
}

TEST_F(FleetLinkTest, PardonAndDistrustFromTheAdministratorReachEveryHost) {
  Host h1("h1", engine, {"h1", "h2", "h3"}), h2("h2", engine, {"h1", "h2", "h3"}), h3("h3", engine, {"h1", "h2", "h3"});
  ASSERT_TRUE(run_until({&h1, &h2, &h3}, [&] { return all_up({&h1, &h2, &h3}); }));
  h1.block("198.51.100.1");
  // The three keys differ in support: .1 has only h1, .2 only h2, and .3 both.
  h2.block("198.51.100.2");
  h1.block("198.51.100.3");
  h2.block("198.51.100.3");
  ASSERT_TRUE(run_until({&h1, &h2, &h3}, [&] { return h3.held.size() == 3; }));

  Client admin(engine.port(), "gravlok-admin", "CHANGE-ME-admin");
  // The pardon ends at kBase + 7200, an hour after the blocks it overrides.
  const std::string end = std::to_string(kBase + 7200);
  // Each order is written twice: the hash keeps it for hosts that join later, the feed entry
  // reaches those already connected. The hash comes first, so whoever acts on the entry finds it
  // already set.
  admin.run({"HSET", "gvk:admin:pardons", "198.51.100.1", end});
  admin.run({"XADD", "gvk:admin:feed", "*", "op", "pardon", "key", "198.51.100.1", "end", end});
  admin.run({"HSET", "gvk:admin:distrust", "h2", std::to_string(kBase)});
  admin.run({"XADD", "gvk:admin:feed", "*", "op", "distrust", "host", "h2"});
  // The pardon lifts .1 on h1 (its own block) and h3; distrust of h2 lifts
  // .2, which only h2 supported, but not .3, which h1 supports too.
  ASSERT_TRUE(run_until({&h1, &h2, &h3}, [&] {
    return !h1.held.count(key("198.51.100.1")) && h3.held == std::set<Key>{key("198.51.100.3")};
  }));
  // A host that joins later learns both from the standing keys.
  Host late("h3", engine, {"h1", "h2", "h3"});
  ASSERT_TRUE(run_until({&late}, [&] { return all_up({&late}); }));
  // This is checked as soon as the link is up, with no further wait, so catching up must be
  // complete before a link reports up.
  EXPECT_EQ(late.held, std::set<Key>{key("198.51.100.3")});
}

TEST_F(FleetLinkTest, FindsTheEngineThroughASentinel) {
  Engine sentinel(dir, "sentinel");
  ASSERT_TRUE(sentinel.start_sentinel(engine));
  LinkSettings settings = Host::link_for("h1", engine, {"h1", "h2"}, std::nullopt);
  settings.engines.clear();
  // The first Sentinel named is not running: the link goes on to the next.
  settings.sentinels = {Endpoint{"127.0.0.1", free_loopback_port()}, sentinel.endpoint()};
  std::vector<std::string> states;
  LinkEvents events;
  events.state_changed = [&](LinkState s, const std::string&) { states.push_back(link_state_name(s)); };
  // A bare link without a node or Host, so the test drives tick, poll and after_poll itself in the
  // order run_until() uses.
  FleetLink link(settings, events);
  const int64_t until = monotonic_ms() + 5000;
  while (link.state() != LinkState::up && monotonic_ms() < until) {
    link.tick(monotonic_ms());
    pollfd fds[FleetLink::kMaxPollFds];
    const size_t n = link.poll_fds(fds);
    poll(fds, n, 10);
    link.after_poll(std::span<const pollfd>(fds, n), monotonic_ms());
  }
  ASSERT_EQ(link.state(), LinkState::up) << link.last_error();
  // The settings name no engine, so this address can only have come from the second Sentinel.
  EXPECT_EQ(link.engine(), engine.endpoint());
  EXPECT_EQ(states.front(), "discovering");
  EXPECT_NE(std::find(states.begin(), states.end(), "waiting"), states.end());  // the dead one was passed over
}

// The hosts know only the Sentinel's address, so after the master stops they can reach the
// promoted replica only by asking again.
TEST_F(FleetLinkTest, FollowsAFailoverUnderSentinel) {
  Engine replica(dir, "replica"), sentinel(dir, "sentinel");
  ASSERT_TRUE(replica.start(&engine));
  ASSERT_TRUE(sentinel.start_sentinel(engine));
  Host h1("h1", engine, {"h1", "h2"}, std::nullopt, sentinel.endpoint());
  Host h2("h2", engine, {"h1", "h2"}, std::nullopt, sentinel.endpoint());
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return all_up({&h1, &h2}); })) << h1.node.link().last_error();
  h1.block("198.51.100.1");
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.held.count(key("198.51.100.1")) > 0; }));
  // The replica has it too before the master goes.
  Client on_replica(replica.port(), "h2", "CHANGE-ME-h2");
  // Replication runs on its own time, so the test asks the replica itself. Stopping the master
  // earlier could promote a replica that lacks .1.
  ASSERT_TRUE(run_until(
      {&h1, &h2}, [&] { return on_replica.run({"HEXISTS", "gvk:r:h1:blocks", "198.51.100.1"}) == "1"; }, 20000));

  engine.stop();
  // The links can still read up just after the stop, so the engine's address is tested too: both
  // must have moved to the replica. Noticing the loss, voting and reconnecting get 20 seconds.
  ASSERT_TRUE(run_until(
      {&h1, &h2}, [&] { return all_up({&h1, &h2}) && h1.node.link().engine() == replica.endpoint() &&
                               h2.node.link().engine() == replica.endpoint(); },
      20000))
      << h1.node.link().last_error();
  // A new block must travel through the promoted engine, which shows that h1 can write there and
  // h2 follows its feed.
  h1.block("198.51.100.2");
  ASSERT_TRUE(run_until({&h1, &h2}, [&] { return h2.held.count(key("198.51.100.2")) > 0; }));
  EXPECT_EQ(h2.count(Decision::Kind::lift, "198.51.100.1"), 0u);
}

TEST(FleetLinkDeadline, AnEngineThatNeverAnswersIsLeftInTime) {
  // A socket that listens and never reads: connects succeed, replies never come.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the kernel picks a free one; getsockname() reads it back for the
  // endpoint below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  LinkSettings settings;
  settings.self = "h1";
  settings.engines = {Endpoint{"127.0.0.1", ntohs(a.sin_port)}};
  settings.credentials = Credentials{"h1", "CHANGE-ME-h1"};
  // A 200 ms reply limit ends the attempt soon, while a back-off of at least 10 seconds keeps the
  // link in waiting for the rest of the test.
  settings.reply_timeout_ms = 200;
  settings.backoff_min_ms = 10000;
  std::vector<LinkState> states;
  LinkEvents events;
  events.state_changed = [&](LinkState s, const std::string&) { states.push_back(s); };
  FleetLink link(settings, events);
  const int64_t start = monotonic_ms();
  // Ends only when the link is waiting and has reported a change of state; the 5 second limit
  // inside turns a hang into a failure.
  while (link.state() != LinkState::waiting || states.empty()) {
    ASSERT_LT(monotonic_ms() - start, 5000) << link_state_name(link.state());
    link.tick(monotonic_ms());
    pollfd fds[FleetLink::kMaxPollFds];
    const size_t n = link.poll_fds(fds);
    poll(fds, n, 10);
    link.after_poll(std::span<const pollfd>(fds, n), monotonic_ms());
  }
  // The exact list also shows that a completed connect is not taken for up: the link goes straight
  // from connecting to waiting, after one attempt.
  EXPECT_EQ(states, (std::vector<LinkState>{LinkState::connecting, LinkState::waiting}));
  EXPECT_EQ(link.last_error(), "engine: no answer in time");
  // Given up: nothing left to poll until the back-off ends.
  pollfd fds[FleetLink::kMaxPollFds];
  EXPECT_EQ(link.poll_fds(fds), 0u);
  close(listener);
}

// With neither engines nor Sentinels set, a tick must leave the link off and give poll nothing to
// watch.
TEST(FleetLinkOff, OpensNothingUnlessConfigured) {
  LinkSettings unconfigured;
  unconfigured.self = "h1";
  FleetLink link(unconfigured, LinkEvents{});
  link.tick(monotonic_ms());
  pollfd fds[FleetLink::kMaxPollFds];
  EXPECT_EQ(link.poll_fds(fds), 0u);
  EXPECT_EQ(link.state(), LinkState::off);
}

TEST(FleetNodeEngines, TheEngineAndTheSentinelsAreNeverBlocked) {
  LinkSettings link;
  link.self = "h1";
  link.engines = {*Endpoint::parse("192.0.2.30:6379")};
  // Written with a spare zero group, while the key asked about below is "2001:db8::31": the match
  // must be by address, not by spelling.
  link.sentinels = {*Endpoint::parse("[2001:db8:0::31]:26379")};
  PolicySettings policy;
  policy.self = "h1";
  FleetNode node(policy, link, NodeHooks{});
  for (const char* k : {"192.0.2.30", "2001:db8::31"})
    EXPECT_EQ(check_key(node.policy().settings(), k), Refusal::engine) << k;
}

TEST(FleetLinkEndpoint, TakesNumericAddressesOnly) {
  EXPECT_EQ(Endpoint::parse("127.0.0.1:6379"), (Endpoint{"127.0.0.1", 6379}));
  EXPECT_EQ(Endpoint::parse("[::1]:26379"), (Endpoint{"::1", 26379}));
  // Names are refused, as are ports outside 1 to 65535 and IPv6 addresses without brackets, where
  // the last colon could belong to the address.
  for (const char* bad : {"localhost:6379", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "::1:6379", "[::1]6379",
                          "127.0.0.1:63a", "engine.example:6379"})
    EXPECT_FALSE(Endpoint::parse(bad)) << bad;
  EXPECT_EQ(Endpoint::parse("[2001:db8::5]:6379")->text(), "[2001:db8::5]:6379");
}

// The mode decides as much as the content: 0600 and 0400 pass, while one read bit for group (0640)
// or others (0604) is enough to refuse. The content must be exactly a user and a password; the
// final newline may be missing.
TEST(FleetCredentials, OnlyAFileNoOneElseCanReadIsTrusted) {
  TempDir dir;
  struct Case {
    const char* content;
    mode_t mode;
    bool ok;
  };
  const Case cases[] = {
      {"h1 s3cret\n", 0600, true}, {"h1 s3cret", 0400, true},    {"h1 s3cret\n", 0640, false},
      {"h1 s3cret\n", 0604, false}, {"h1\n", 0600, false},        {"h1 s3 cret\n", 0600, false},
      {"", 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content) + " mode " + std::to_string(c.mode));
    const std::string path = dir / "credentials";
    // Each case starts from a new file, because the 0400 left by the second one would keep an
    // ordinary user from writing it again.
    std::filesystem::remove(path);
    test::write_file(path, c.content);
    // Set after writing, so the umask has no say in the mode under test.
    chmod(path.c_str(), c.mode);
    std::string why;
    const auto read = read_credentials(path, why);
    EXPECT_EQ(read.has_value(), c.ok) << why;
    if (read) {
      EXPECT_EQ(read->user, "h1");
    }
  }
  std::filesystem::create_symlink(dir / "credentials", dir / "link");
  std::string why;
  EXPECT_FALSE(read_credentials(dir / "link", why));
}

}  // namespace
}  // namespace gvk::fleet
