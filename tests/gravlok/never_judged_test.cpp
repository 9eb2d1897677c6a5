// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The never-judged set: what it holds with and without "NB auto", how it
// follows the host's routes, the IPv6 units that fall back to the single
// address, and the stored blocks that are dropped at start-up.
#include "gravlok/never_judged.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gravlok/daemon.h"
#include "support/calendar.h"
#include "support/netlink_feed.h"
#include "support/recording_runner.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using Strings = std::vector<std::string>;

// lo with 127.0.0.1, interface 2 with two IPv4 and two IPv6 addresses (one
// link-local), a default route of each family (the IPv6 one by the router's
// link-local address), a route that is not a default one and a default
// route of another table.
void answer_host(test::NetlinkFeed& feed) {
  feed.link(RTM_NEWLINK, 1, true);
  feed.link(RTM_NEWLINK, 2, false);
  feed.done();
  feed.send_all();
  feed.address(RTM_NEWADDR, 1, "127.0.0.1", RT_SCOPE_HOST);
  feed.address(RTM_NEWADDR, 2, "192.0.2.10");
  feed.address(RTM_NEWADDR, 2, "192.0.2.11");
  feed.address6(RTM_NEWADDR, 2, "2001:db8:2::10");
  feed.address6(RTM_NEWADDR, 2, "fe80::10", RT_SCOPE_LINK);
  feed.done();
  feed.send_all();
  feed.route(RTM_NEWROUTE, "192.0.2.1", 2);
  feed.route(RTM_NEWROUTE, "fe80::1", 2);
  feed.route(RTM_NEWROUTE, "198.51.100.1", 2, 24);
  feed.route(RTM_NEWROUTE, "203.0.113.1", 2, 0, 100);
  feed.done();
  feed.send_all();
}

Ipv4Address v4(const char* text) { return *Ipv4Address::parse(text); }
Ipv6Address v6(const char* text) { return *Ipv6Address::parse(text); }

class NeverJudgedTest : public testing::Test {
 protected:
  void SetUp() override {
    host.attach(feed.daemon_end());
    answer_host(feed);
    ASSERT_TRUE(host.wait_known(std::chrono::seconds(1)));
    ASSERT_TRUE(host.wait_routes_known(std::chrono::seconds(1)));
    set.set_host_addresses(&host);
    test::write_file(dir.path() + "/resolv.conf",
                     "# comment\nsearch example.org\nnameserver 198.51.100.53\nnameserver fe80::53%eth0\n"
                     "nameserver 2001:db8:53::53\nnameserver ::ffff:203.0.113.53\n");
    std::vector<Ipv4Address> servers;
    std::vector<Ipv6Address> servers6;
    NeverJudged::parse_resolv_conf(dir.path() + "/resolv.conf", servers, servers6);
    set.set_name_servers(servers, servers6);
    set.set_fleet({v4("192.0.2.30")}, {v6("2001:db8:30::30")});
  }

  test::TempDir dir;
  test::NetlinkFeed feed;
  HostAddresses host;
  NeverJudged set;
};

TEST_F(NeverJudgedTest, HoldsLoopbackTheHostsAddressesAndWithNbAutoItsInfrastructure) {
  const struct {
    const char* address;
    bool always;   // without "NB auto"
    bool on_auto;  // with it
  } cases[] = {
      {"127.0.0.1", true, true},         {"127.9.9.9", true, true},
      {"192.0.2.10", true, true},        {"192.0.2.11", true, true},  // no MA line needed
      {"192.0.2.30", true, true},        // a fleet member
      {"192.0.2.1", false, true},        // the default gateway
      {"198.51.100.1", false, false},    // a next hop of no default route
      {"203.0.113.1", false, false},     // a default route of another table
      {"198.51.100.53", false, true},    // a name server
      {"203.0.113.53", false, true},     // written in the mapped form
      {"198.51.100.7", false, false},    // a stranger
      {"::1", true, true},               {"::", true, true},
      {"::192.0.2.1", true, true},       {"::ffff:198.51.100.7", true, true},
      {"fe80::1", true, true},           {"fe80::99", true, true},
      {"ff02::1", true, true},           {"2001:db8:2::10", true, true},
      {"2001:db8:30::30", true, true},   {"2001:db8:53::53", false, true},
      {"2001:db8:2::11", false, false},  {"64:ff9b::c633:6407", false, false},
  };
  for (const bool on : {false, true}) {
    set.set_infrastructure_on(on);
    for (const auto& c : cases) {
      const bool want = on ? c.on_auto : c.always;
      if (const auto a = Ipv4Address::parse(c.address))
        EXPECT_EQ(set.contains(*a), want) << c.address << (on ? " with NB auto" : "");
      else
        EXPECT_EQ(set.contains(v6(c.address)), want) << c.address << (on ? " with NB auto" : "");
    }
  }
  set.set_infrastructure_on(true);
  EXPECT_EQ(set.describe_infrastructure(),
            (Strings{"gateway 192.0.2.1", "gateway fe80::1", "name server 198.51.100.53", "name server 203.0.113.53",
                     "name server 2001:db8:53::53", "name server fe80::53", "fleet 192.0.2.30",
                     "fleet 2001:db8:30::30"}));
  // What the kernel's hold is given: no fixed network's address among them.
  EXPECT_EQ(set.addresses(), (std::vector<Ipv4Address>{v4("192.0.2.1"), v4("192.0.2.10"), v4("192.0.2.11"),
                                                        v4("192.0.2.30"), v4("198.51.100.53"), v4("203.0.113.53")}));
  EXPECT_EQ(set.addresses6(), (std::vector<Ipv6Address>{v6("2001:db8:2::10"), v6("2001:db8:30::30"),
                                                         v6("2001:db8:53::53")}));
}

TEST_F(NeverJudgedTest, FollowsTheDefaultRoutesAsTheyChange) {
  set.set_infrastructure_on(true);
  host.take_spared_changed();
  feed.route(RTM_DELROUTE, "192.0.2.1", 2);
  feed.route(RTM_NEWROUTE, "192.0.2.254", 2);
  feed.send_all();
  host.read_changes();
  EXPECT_TRUE(host.take_spared_changed());
  EXPECT_FALSE(set.contains(v4("192.0.2.1")));
  EXPECT_TRUE(set.contains(v4("192.0.2.254")));
  // A route that is not a default one changes nothing.
  feed.route(RTM_NEWROUTE, "192.0.2.2", 2, 16);
  feed.send_all();
  host.read_changes();
  EXPECT_FALSE(host.take_spared_changed());
}

TEST_F(NeverJudgedTest, CoversAKeyThatHoldsAnyOfIt) {
  set.set_infrastructure_on(true);
  const struct {
    const char* key;
    bool covered;
  } cases[] = {
      {"::/48", true},                // holds ::1
      {"::ffff:0:0/96", true},        // the mapped form
      {"fe80::/64", true},            // every neighbour
      {"ff02::/64", true},
      {"2001:db8:2::/64", true},      // an address of the host that no MA line names
      {"2001:db8:53::/64", true},     // a name server
      {"2001:db8:30::30/128", true},  // a fleet member
      {"2001:db8:9::/64", false},
      {"2001:db8:2::11/128", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.covers(*BlockKey::parse_ipv6(c.key)), c.covered) << c.key;
  EXPECT_TRUE(set.covers(v4("192.0.2.11")));
  EXPECT_TRUE(set.covers(v4("127.0.0.1")));
  EXPECT_FALSE(set.covers(v4("198.51.100.7")));
  EXPECT_EQ(set.why(v4("192.0.2.1")), "a default gateway");
  EXPECT_EQ(set.why(v4("198.51.100.7")), "");
}

// The daemon: units, stored blocks.
class DaemonNeverJudgedTest : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(layout.proc_stat, "cpu  300 0 100 600 0 0 0\n");
    std::filesystem::create_directories(dir / "etc");
    test::write_file(layout.resolv_conf, "nameserver 198.51.100.53\nnameserver 2001:db8:53::53\n");
    for (const std::string* program : {&layout.block_ip6, &layout.unblock_ip6}) {
      test::write_file(*program, "#!/bin/sh\n");
      chmod(program->c_str(), 0755);
    }
    daemon.log.set_path(layout.activity_log.c_str());
    daemon.take_start_time();
    daemon.host_addresses.attach(feed.daemon_end());
    answer_host(feed);
    ASSERT_TRUE(daemon.host_addresses.wait_known(std::chrono::seconds(1)));
    ASSERT_TRUE(daemon.host_addresses.wait_routes_known(std::chrono::seconds(1)));
  }
  void configure(const std::string& text) {
    test::write_file(layout.configuration, text);
    ASSERT_TRUE(daemon.load_configuration_file());
  }
  Strings firewall_commands() const {
    Strings out;
    for (const std::string& c : runner.commands)
      if (c.rfind(layout.resolver_program, 0) != 0) out.push_back(c);
    return out;
  }

  test::TempDir dir;
  Layout layout = test::make_layout(dir);
  test::RecordingRunner runner;
  std::time_t now = test::utc(2026, 12, 16, 12, 34, 56);
  Gravlok daemon{layout, runner, [this] { return now; }, [](pid_t, int) {}};
  test::NetlinkFeed feed;
};

TEST_F(DaemonNeverJudgedTest, AUnitThatWouldCoverWhatIsNeverJudgedFallsBackToTheAddress) {
  const struct {
    const char* configuration;
    const char* source;
    const char* key;
  } cases[] = {
      {"", "2001:db8:9::1", "2001:db8:9::/64"},                      // a stranger: the unit
      {"", "64:ff9b::c633:6407", "64:ff9b::c633:6407/128"},          // the translation prefix
      {"", "::1:0:0:1", "::1:0:0:1/128"},                            // its /64 holds ::1
      {"", "2001:db8:2::99", "2001:db8:2::99/128"},                  // beside an address no MA line names
      {"", "2001:db8:53::99", "2001:db8:53::/64"},                   // a name server's network, without NB auto
      {"NB auto\n", "2001:db8:53::99", "2001:db8:53::99/128"},       // and with it
      {"U6 48\n", "2a00:9::1", "2a00:9::/48"},
      {"U6 48\n", "2001:db8:2:5::1", "2001:db8:2:5::1/128"},         // its /48 holds the host's
      {"U6 48\n", "64:ff9b:0:1::1", "64:ff9b:0:1::1/128"},           // its /48 holds the translation prefix
  };
  for (const auto& c : cases) {
    configure(std::string("MA 2001:db8::10\nBP 23\n") + c.configuration);
    EXPECT_EQ(std::string(daemon.rules.block_key(v6(c.source)).text().c_str()), c.key)
        << c.source << " [" << c.configuration << "]";
  }
}

TEST_F(DaemonNeverJudgedTest, StoredBlocksOfWhatIsNeverJudgedAreDroppedAtStartUp) {
  configure("MA 192.0.2.10\nMA 2001:db8::10\nBP 23\nNB auto\n");
  test::write_file(layout.blacklist,
                   test::encode({{"127.0.0.1", 100}, {"198.51.100.7", 100}, {"192.0.2.11", 100}, {"192.0.2.1", 100}}));
  std::string bytes;
  for (const char* text : {"::/48", "2001:db8:9::/64", "2001:db8:2::/64", "fe80::/64"}) {
    TimedAddress6 r{};
    std::memcpy(r.address, text, std::strlen(text));
    r.seconds_left = 100;
    bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  test::write_file(layout.blacklist6, bytes);
  daemon.blacklist.start_firewall();
  EXPECT_EQ(firewall_commands(),
            (Strings{layout.init_fw, layout.block_ip + " 198.51.100.7", layout.block_ip6 + " 2001:db8:9::/64"}));
  const Strings log = test::log_messages(layout.activity_log);
  for (const char* line : {"Dropped stored block 127.0.0.1: it covers a loopback, link-local, multicast or "
                           "unspecified address, never blocked",
                           "Dropped stored block 192.0.2.11: it covers an address of this host, never blocked",
                           "Dropped stored block 192.0.2.1: it covers a default gateway, never blocked",
                           "Dropped stored block ::/48: it covers a loopback, link-local, multicast or unspecified "
                           "address, never blocked",
                           "Dropped stored block 2001:db8:2::/64: it covers an address of this host, never blocked",
                           "Dropped stored block fe80::/64: it covers a loopback, link-local, multicast or "
                           "unspecified address, never blocked",
                           "Blocking 1 stored entries", "Blocking 1 stored IPv6 entries"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  // Gone from the files, so they cannot come back.
  EXPECT_EQ(test::decode(test::read_file(layout.blacklist)), (test::Entries{{"198.51.100.7", 100}}));
  EXPECT_EQ(test::read_file(layout.blacklist6).size(), sizeof(TimedAddress6));
}

// Only the specified directives, strangers stored: the start-up is as ever,
// line for line and command for command.
TEST_F(DaemonNeverJudgedTest, AStartUpWithStrangersStoredIsAsEver) {
  configure("MA 192.0.2.10\nBP 23\n");
  test::write_file(layout.blacklist, test::encode({{"198.51.100.7", 100}, {"203.0.113.9", 5}}));
  daemon.blacklist.start_firewall();
  EXPECT_EQ(firewall_commands(),
            (Strings{layout.init_fw, layout.block_ip + " 198.51.100.7", layout.block_ip + " 203.0.113.9"}));
  EXPECT_EQ(test::log_messages(layout.activity_log),
            (Strings{"Firewall Defaults Initializing...", "Blocking 2 stored entries", "Blocked 198.51.100.7",
                     "Blocked 203.0.113.9"}));
}

TEST_F(DaemonNeverJudgedTest, AReloadDropsAndLiftsAStoredBlockThatCoversWhatIsNowNeverJudged) {
  configure("MA 192.0.2.10\nBP 23\n");
  test::write_file(layout.blacklist, test::encode({{"198.51.100.53", 100}, {"198.51.100.7", 100}}));
  daemon.blacklist.start_firewall();
  runner.commands.clear();
  configure("MA 192.0.2.10\nBP 23\nNB auto\n");
  EXPECT_EQ(firewall_commands(), (Strings{layout.unblock_ip + " 198.51.100.53 &"}));
  EXPECT_EQ(test::decode(test::read_file(layout.blacklist)), (test::Entries{{"198.51.100.7", 100}}));
}

}  // namespace
}  // namespace gvk
