// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gravlok/configuration.h"
#include "gravlok/port_policy.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::TempDir;
using test::write_file;

// Each case's file loaded into one configuration in turn (a reload of the
// last), then checked.
template <typename Case, size_t N, typename Check>
void load_each(const Case (&cases)[N], Check check) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  Configuration config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(path, c.file);
    ASSERT_TRUE(load_configuration(config, path.c_str()));
    check(config, c);
  }
}

// What a load left in the tables, in a form that compares and prints well.
struct Tables {
  std::vector<int> blocked_ports = {};
  std::vector<int> trusted_ports = {};
  std::vector<std::string> my_addresses = {};
  std::vector<std::string> icmp_hosts = {};
  std::vector<std::string> banned_hosts = {};
  std::vector<std::pair<int, std::string>> allowed_port_hosts = {};
  bool operator==(const Tables&) const = default;
};

std::vector<int> marked(const std::array<char, kPortCount>& table) {
  std::vector<int> ports;
  for (int port = 0; port < kPortCount; ++port) {
    EXPECT_TRUE(table[port] == 'Y' || table[port] == 'N') << "port " << port;
    if (table[port] == 'Y') ports.push_back(port);
  }
  return ports;
}

Tables tables_of(const Configuration& c) {
  Tables t{marked(c.blocked_dst_ports), marked(c.trusted_src_ports), {}, {}, {}, {}};
  for (int i = 0; i < c.my_address_count; ++i) t.my_addresses.emplace_back(c.my_addresses[i]);
  for (int i = 0; i < c.icmp_host_count; ++i) t.icmp_hosts.emplace_back(c.icmp_hosts[i]);
  for (int i = 0; i < c.banned_host_count; ++i) t.banned_hosts.emplace_back(c.banned_hosts[i]);
  for (int i = 0; i < c.allowed_port_host_count; ++i)
    t.allowed_port_hosts.emplace_back(c.allowed_port_hosts[i].port, c.allowed_port_hosts[i].pattern);
  return t;
}

void PrintTo(const Tables& t, std::ostream* os) {
  auto list = [os](const char* name, const auto& items) {
    *os << name << "{";
    for (const auto& item : items) *os << "[" << ::testing::PrintToString(item) << "]";
    *os << "} ";
  };
  list("BP", t.blocked_ports);
  list("SP", t.trusted_ports);
  list("MA", t.my_addresses);
  list("I", t.icmp_hosts);
  list("BA", t.banned_hosts);
  list("AP", t.allowed_port_hosts);
}

std::vector<int> port_range(int first, int last) {
  std::vector<int> ports;
  for (int port = first; port <= last; ++port) ports.push_back(port);
  return ports;
}

struct LoadCase {
  const char* what;
  std::string file;
  Tables want;
};

const std::string k300CharLine = "BP 23" + std::string(250, ' ') + "BP 80" + std::string(40, ' ') + "\n";
const std::string kLongComment = "#" + std::string(254, 'x') + "BP 24" + std::string(40, 'x') + "\n";
const std::string k63 = std::string(63, 'p');

const LoadCase kLoadCases[] = {
    {"keyword case and spacing", "bp 23\n", {.blocked_ports = {23}}},
    {"upper-case keyword", "BP 23\n", {.blocked_ports = {23}}},
    {"no blank after keyword", "Bp23\n", {.blocked_ports = {23}}},
    {"word after port", "BP 23 telnet\n", {.blocked_ports = {23}}},
    {"blanks and tabs around", " \t BP 23 \t\n", {.blocked_ports = {23}}},
    {"blanks before the newline leave the value", "BA dialup \t\nAP 80 gw\t \n",
     {.banned_hosts = {"dialup"}, .allowed_port_hosts = {{80, "gw"}}}},
    {"comments", "  # note\n# note\n#BP 23\n\t#SP 53\n", {}},
    {"empty and blank lines", "\n   \n\t\n", {}},
    {"range", "BR 6000 6010\n", {.blocked_ports = port_range(6000, 6010)}},
    {"range, several blanks", "BR 6000    6010\n", {.blocked_ports = port_range(6000, 6010)}},
    {"range, bounds reversed", "BR 6010 6000\n", {}},
    {"range of one port", "br 7 7\n", {.blocked_ports = {7}}},
    {"range without space", "BR 6000\n", {}},
    {"range without value", "BR\n", {}},
    {"range split by tab only", "BR 6000\t6010\n", {}},
    {"range beyond port numbers", "BR 65530 65536\nBR -1 3\n", {}},
    {"range up to last port", "BR 65534 65535\n", {.blocked_ports = {65534, 65535}}},
    {"allowed port", "AP 8080 partner\n", {.allowed_port_hosts = {{8080, "partner"}}}},
    {"allowed port, last word is pattern", "AP 8080 partner gw\n", {.allowed_port_hosts = {{8080, "gw"}}}},
    {"allowed port, no blank after keyword", "AP8080 partner\n", {.allowed_port_hosts = {{8080, "partner"}}}},
    {"allowed port, several blanks", "ap   8080   Partner\n", {.allowed_port_hosts = {{8080, "Partner"}}}},
    {"allowed port without port", "AP partner\n", {.allowed_port_hosts = {{0, "partner"}}}},
    {"allowed port without any space", "APpartner\nAP\n", {}},
    {"allowed port beyond port numbers", "AP 65536 partner\nAP -1 partner\n", {}},
    {"icmp host", "I gateway\n", {.icmp_hosts = {"gateway"}}},
    {"icmp host, no blank", "Igateway\n", {.icmp_hosts = {"gateway"}}},
    {"icmp keyword is one letter", "ICMP gateway\n", {.icmp_hosts = {"CMP gateway"}}},
    {"icmp lower case", "i GW\n", {.icmp_hosts = {"GW"}}},
    {"banned hosts keep order and case", "BA Dialup\nba pool\n", {.banned_hosts = {"Dialup", "pool"}}},
    {"my address", "MA 192.0.2.10\nma 192.0.2.010\n", {.my_addresses = {"192.0.2.10", "192.0.2.010"}}},
    {"trusted port", "SP 53\nsp 123 ntp\n", {.trusted_ports = {53, 123}}},
    {"unknown directives", "XY 1\nB\nA\nM\nS\nBX 5\nSX 5\nMB 1\nAA 1 x\n", {}},
    {"keywords without value",
     "I\nBA\nMA\nBP\nSP\n",
     {.blocked_ports = {0}, .trusted_ports = {0}, .my_addresses = {""}, .icmp_hosts = {""}, .banned_hosts = {""}}},
    {"port word without digits", "BP telnet\n", {.blocked_ports = {0}}},
    {"ports beyond the table", "BP 65536\nBP -1\nSP 70000\nBP 65535\n", {.blocked_ports = {65535}}},
    {"carriage return stays in the value",
     "BP 23\r\nBA dialup\r\nMA 192.0.2.10\r\n",
     {.blocked_ports = {23}, .my_addresses = {"192.0.2.10\r"}, .banned_hosts = {"dialup\r"}}},
    {"last line without newline", "SP 53\nBP 23", {.blocked_ports = {23}, .trusted_ports = {53}}},
    {"300-character line is two lines", k300CharLine, {.blocked_ports = {23, 80}}},
    {"tail of a long comment is a line", kLongComment, {.blocked_ports = {24}}},
    {"address of 16 characters skipped", "MA 192.168.100.1000\nMA 192.168.100.100\n",
     {.my_addresses = {"192.168.100.100"}}},
    {"pattern limit is 63 characters",
     "BA " + k63 + "\nBA " + k63 + "q\nI " + k63 + "q\nAP 80 " + k63 + "q\nAP 81 " + k63 + "\n",
     {.banned_hosts = {k63}, .allowed_port_hosts = {{81, k63}}}},
};

TEST(ConfigurationLoad, ReadsEachDirectiveAsWritten) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  Configuration config;
  for (const auto& c : kLoadCases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.file);
    EXPECT_TRUE(load_configuration(config, path.c_str()));
    EXPECT_EQ(tables_of(config), c.want);
  }
}

TEST(ConfigurationLoad, ListsStopAtTheirCapacity) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  std::string file;
  for (int i = 0; i < kMaxMyAddresses + 1; ++i) file += "MA 10.0.0." + std::to_string(i) + "\n";
  for (int i = 0; i < kMaxHostPatterns + 1; ++i) file += "I h" + std::to_string(i) + "\n";
  write_file(path, file);
  Configuration config;
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  ASSERT_EQ(config.my_address_count, kMaxMyAddresses);
  EXPECT_STREQ(config.my_addresses[kMaxMyAddresses - 1], "10.0.0.31");
  ASSERT_EQ(config.icmp_host_count, kMaxHostPatterns);
  EXPECT_STREQ(config.icmp_hosts[kMaxHostPatterns - 1], ("h" + std::to_string(kMaxHostPatterns - 1)).c_str());
}

TEST(ConfigurationLoad, ReloadReplacesEveryTable) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  write_file(path,
             "MA 192.0.2.10\nBP 23\nBR 6000 6010\nSP 53\nI gateway\nBA dialup\nAP 8080 partner\n");
  Configuration config;
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  const Tables first = tables_of(config);

  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_EQ(tables_of(config), first) << "a file read twice gives the tables of one read";

  write_file(path, "MA 192.0.2.11\nBP 80\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_EQ(tables_of(config), (Tables{.blocked_ports = {80}, .my_addresses = {"192.0.2.11"}}));
}

// A reload that cannot read the file must not leave a host unguarded until
// the next good one: the tables stay as the last good read left them.
TEST(ConfigurationLoad, AFileThatCannotBeReadLeavesTheTablesAsTheyWere) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  write_file(path, "MA 192.0.2.10\nBP 23\nBA dialup\nKH on\n");
  const std::string fifo = dir / "fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A regular file whose every read fails (EIO): a read error, not an open error.
  const std::string failing = dir / "failing.conf";
  std::filesystem::create_symlink("/proc/self/mem", failing);
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"removed", dir / "missing.conf"},
      {"a FIFO", fifo},
      {"a directory", dir.path()},
      {"every read fails", failing},
  };
  Configuration config;
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  const Tables loaded = tables_of(config);
  const PortPolicy policy = config.port_policy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int error = 0;
    EXPECT_FALSE(load_configuration(config, c.path.c_str(), &error));
    EXPECT_NE(error, 0);
    EXPECT_EQ(tables_of(config), loaded);
    EXPECT_TRUE(config.port_policy == policy);
    EXPECT_TRUE(config.kernel_hold);
  }
}

struct NetworkLine {
  uint32_t network;
  int length;
};

std::string network_text(NetworkLine n) {
  return Ipv4Address::from_host_order(n.network).text().c_str() + std::string("/") + std::to_string(n.length);
}

bool in_network(uint32_t address, NetworkLine n) {
  const uint32_t mask = n.length == 0 ? 0U : ~0U << (32 - n.length);
  return (address & mask) == (n.network & mask);
}

// The ranges answer as a plain scan of the lines would: overlapping, nested,
// adjacent and repeated networks, the ends of the address space, the edges of
// every network and the addresses just outside them.
TEST(ConfigurationNeverBlock, AnswersAsAScanOfTheLines) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  std::vector<NetworkLine> lines = {
      {0x0A000000, 8},  {0x0A010000, 16}, {0x0B000000, 8},  {0x0C000000, 8},   {0xC0000201, 32}, {0xC0000201, 32},
      {0xC0000202, 32}, {0xC0000204, 30}, {0xFFFFFFFF, 32}, {0x00000000, 32}, {0xC6336400, 23}, {0x7F000001, 31},
  };
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245U + 12345U; };
  while (lines.size() < 300) lines.push_back({next(), static_cast<int>(next() % 9) + 24});
  std::string file;
  for (const NetworkLine& n : lines) file += "NB " + network_text(n) + "\n";
  write_file(path, file);
  Configuration config;
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_LT(config.never_block_count, static_cast<int>(lines.size())) << "touching networks are merged";

  std::vector<uint32_t> probes = {0, 1, 0xFFFFFFFE, 0xFFFFFFFF, 0x09FFFFFF, 0x0D000000, 0xC0000203, 0xC0000208};
  for (const NetworkLine& n : lines) {
    const uint32_t mask = n.length == 0 ? 0U : ~0U << (32 - n.length);
    const uint32_t first = n.network & mask;
    const uint32_t last = first | ~mask;
    for (uint32_t a : {first - 1, first, first + 1, last - 1, last, last + 1}) probes.push_back(a);
  }
  for (int i = 0; i < 2000; ++i) probes.push_back(next());
  for (uint32_t a : probes) {
    bool want = false;
    for (const NetworkLine& n : lines) want = want || in_network(a, n);
    const Ipv4Address address = Ipv4Address::from_host_order(a);
    SCOPED_TRACE(address.text().c_str());
    EXPECT_EQ(config.never_blocked(address), want);
  }
}

TEST(ConfigurationNeverBlock, WholeAddressSpaceAndReload) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  Configuration config;
  write_file(path, "NB 0.0.0.0/0\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  for (const char* a : {"0.0.0.0", "128.0.0.0", "255.255.255.255"})
    EXPECT_TRUE(config.never_blocked(*Ipv4Address::parse(a))) << a;
  write_file(path, "NB 10.0.0.1\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_TRUE(config.never_blocked(*Ipv4Address::parse("10.0.0.1")));
  EXPECT_FALSE(config.never_blocked(*Ipv4Address::parse("10.0.0.2"))) << "a reload starts from nothing";
  write_file(path, "BP 23\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_FALSE(config.never_blocked(*Ipv4Address::parse("10.0.0.1")));
}

// IPv6 networks answer as a plain scan of the lines: nested, repeated,
// the whole space, single addresses, and the mapped form naming IPv4.
TEST(ConfigurationIpv6, NeverBlockAnswersAsAScanOfTheLines) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  const char* lines[] = {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1::/48", "2001:db9::53",
                         "fe80::/10",     "2002::1/16",      "::ffff:198.51.100.0/120"};
  std::string file;
  for (const char* l : lines) file += std::string("NB ") + l + "\n";
  write_file(path, file);
  Configuration config;
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_EQ(config.never_block6_count, 5);  // the repeated line once; the mapped one is IPv4
  EXPECT_TRUE(config.never_blocked(*Ipv4Address::parse("198.51.100.77")));
  const struct {
    const char* address;
    bool never;
  } probes[] = {
      {"2001:db8::1", true},   {"2001:db8:ffff::1", true}, {"2001:db9::53", true}, {"2001:db9::54", false},
      {"fe80::1", true},       {"febf::1", true},          {"fec0::1", false},     {"2002:ffff::1", true},
      {"2003::1", false},      {"2001:db7:ffff::1", false}, {"::ffff:198.51.100.77", false},
  };
  for (const auto& p : probes)
    EXPECT_EQ(config.port_policy.never_blocked(*Ipv6Address::parse(p.address)), p.never) << p.address;
  write_file(path, "NB ::/0\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_TRUE(config.port_policy.never_blocked(*Ipv6Address::parse("1234::1")));
}

TEST(ConfigurationIpv6, MyAddressesAndTheUnit) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  write_file(path, "MA 2001:db8::10\nMA 2001:db8:1:2::/64\nMA ::ffff:192.0.2.10\nMA 2001:db8::zz\nU6 56\n");
  Configuration config;
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_EQ(config.my_address_count, 4);
  EXPECT_EQ(config.ipv6_unit, 56);
  EXPECT_TRUE(config.port_policy.is_own(*Ipv4Address::parse("192.0.2.10")));
  EXPECT_TRUE(config.port_policy.is_own(*Ipv6Address::parse("2001:db8::10")));
  EXPECT_FALSE(config.port_policy.is_own(*Ipv6Address::parse("2001:db8::11")));
  EXPECT_TRUE(config.port_policy.is_own(*Ipv6Address::parse("2001:db8:1:2:ffff::1")));
  EXPECT_FALSE(config.port_policy.is_own(*Ipv6Address::parse("2001:db8:1:3::1")));
  EXPECT_FALSE(config.port_policy.is_own(*Ipv6Address::parse("::ffff:192.0.2.10")));
  struct Case {
    const char* file;
    int unit;
  };
  const Case units[] = {{"", 64},         {"U6 48\n", 48},  {"U6 128\n", 128}, {"U6 47\n", 64},
                        {"U6 129\n", 64}, {"U6 064\n", 64}, {"U6 x\n", 64},    {"U6 56\nU6 80\n", 80}};
  for (const Case& c : units) {
    write_file(path, c.file);
    ASSERT_TRUE(load_configuration(config, path.c_str()));
    EXPECT_EQ(config.ipv6_unit, c.unit) << c.file;
  }
}

TEST(ConfigurationRepliesSwitch, LastLineWinsAndAbsentMeansOff) {
  struct Case {
    const char* file;
    bool want;
  };
  const Case cases[] = {
      {"", false},           {"RA on\n", true},     {"ra ON\n", true},       {"RAon\n", true},
      {"RA off\n", false},   {"RA on\nRA off\n", false}, {"RA off\nRA on\n", true}, {"RA yes\n", true},
      {"RA off\nRA yes\n", true}, {"RA on now\n", true},  // unreadable: spared, the reading that blocks less
  };
  load_each(cases, [](const Configuration& config, const auto& c) { EXPECT_EQ(config.replies_allowed, c.want); });
}

// The daemon reads a line with a NUL byte up to it, as its text operations
// see it; the line after it is read whole.
TEST(ConfigurationLoad, ALineWithANulByteIsReadUpToIt) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  Configuration config;
  write_file(path, std::string("BP 2\0 3\nBP 23\n", 14));
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_EQ(config.blocked_dst_ports[2], 'Y');
  EXPECT_EQ(config.blocked_dst_ports[3], 'N');
  EXPECT_EQ(config.blocked_dst_ports[23], 'Y');
}

// A switch that cannot be read takes the reading that blocks less: a typo in
// "WO off" leaves the daemon watching, one in "KH on" loads no hold. Only a
// "WO" line makes the start tell its mode in the activity log; a file of the
// other directives, reloaded after one, tells it no longer.
TEST(ConfigurationSwitches, AnUnreadableValueTakesTheReadingThatBlocksLess) {
  struct Case {
    const char* file;
    bool watch_only, watch_only_given, kernel_hold;
  };
  const Case cases[] = {
      {"", false, false, false},
      {"MA 192.0.2.10\nBP 23\n", false, false, false},
      {"# WO on\n", false, false, false},
      {"WO on\n", true, true, false},
      {"wo ON\n", true, true, false},
      {"WO off\n", false, true, false},
      {"WO of\n", true, true, false},
      {"WO maybe\n", true, true, false},
      {"WO off\nWO of\n", true, true, false},
      {"WO\n", true, true, false},
      {"KH on\n", false, false, true},
      {"KH yes\n", false, false, false},
      {"KH on\nKH maybe\n", false, false, false},
  };
  load_each(cases, [](const Configuration& config, const auto& c) {
    EXPECT_EQ(config.watch_only, c.watch_only);
    EXPECT_EQ(config.watch_only_given, c.watch_only_given);
    EXPECT_EQ(config.kernel_hold, c.kernel_hold);
  });
}

TEST(ConfigurationFleet, ReadsEveryLineAndKeepsTheDefaultsOfThoseNotGiven) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  Configuration config;
  write_file(path, "MA 192.0.2.10\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_EQ(config.fleet, FleetConfiguration());
  EXPECT_FALSE(config.fleet.on());

  write_file(path,
             "FLEET 192.0.2.30:6379\nfleet [2001:db8::30]:6380\nFLEETSENTINEL 192.0.2.31:26379\n"
             "FLEETMASTER fleet-1\nFLEETHOST h1\nFLEETMEMBER h2 192.0.2.21\nFLEETMEMBER h3 2001:db8::23\n"
             "FLEETQUORUM 2\nFLEETSHARE BP HP\nFLEETSHARE admin\nFLEETRATE 100\nFLEETCAP 50\nFLEETMAXTIME 600\n"
             "FLEETHOST bad*name\nFLEETQUORUM 0\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  FleetConfiguration want;
  want.engines = {"192.0.2.30:6379", "[2001:db8::30]:6380"};
  want.sentinels = {"192.0.2.31:26379"};
  want.master_name = "fleet-1";
  want.host = "h1";  // the unusable later lines are skipped, never half taken
  want.members = {{"h2", "192.0.2.21"}, {"h3", "2001:db8::23"}};
  want.quorum = 2;
  want.share = {"BP", "HP", "admin"};
  want.rate = 100;
  want.cap = 50;
  want.max_seconds = 600;
  EXPECT_EQ(config.fleet, want);
  EXPECT_TRUE(config.fleet.on());

  // A reload without the lines switches the fleet off again.
  write_file(path, "MA 192.0.2.10\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_FALSE(config.fleet.on());
}

// Without RA on, the engine's reply to the link's high port is an offence of
// the high-port rule: the host would block its own engine and lose the fleet.
TEST(ConfigurationFleet, EnginesSentinelsAndMembersAreNeverBlocked) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  Configuration config;
  write_file(path,
             "MA 192.0.2.10\nFLEET 192.0.2.30:6379\nFLEET [2001:db8::30]:6380\nFLEETSENTINEL 192.0.2.31:26379\n"
             "FLEETHOST h1\nFLEETMEMBER h2 192.0.2.21\nFLEETMEMBER h3 2001:db8::23\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  const PortPolicy policy = PortPolicy::of(config);
  for (const char* spared : {"192.0.2.30", "192.0.2.31", "192.0.2.21"})
    EXPECT_TRUE(policy.never_blocked(*Ipv4Address::parse(spared))) << spared;
  for (const char* spared : {"2001:db8::30", "2001:db8::23"})
    EXPECT_TRUE(policy.never_blocked(*Ipv6Address::parse(spared))) << spared;
  EXPECT_FALSE(policy.never_blocked(*Ipv4Address::parse("192.0.2.20")));
  EXPECT_FALSE(policy.never_blocked(*Ipv6Address::parse("2001:db8::20")));

  write_file(path, "MA 192.0.2.10\n");
  ASSERT_TRUE(load_configuration(config, path.c_str()));
  EXPECT_FALSE(PortPolicy::of(config).never_blocked(*Ipv4Address::parse("192.0.2.30"))) << "a reload starts anew";
}

}  // namespace
}  // namespace gvk
