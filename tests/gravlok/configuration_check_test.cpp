// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/configuration_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gravlok/configuration.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::TempDir;
using test::write_file;

// Short names keep each row of the tables below on one or two lines. E also decides what
// has_errors must answer: a row of kCheckCases with at least one E expects true, a row with W
// alone or with no finding expects false.
constexpr ProblemKind E = ProblemKind::error;
constexpr ProblemKind W = ProblemKind::warning;
const std::string kMa = "MA 192.0.2.10\n";  // so that a case is judged at all: its lines start at 2

// A finding: its line (0 for the file), its kind, and a part of what it says.
using Want = std::tuple<int, ProblemKind, std::string>;

// One row of the table: the whole text of a file and all the findings it must give. An empty want
// means that the file passes without even a warning, so a new warning in the checker shows up in
// those rows too.
struct CheckCase {
  const char* what;
  std::string file;
  std::vector<Want> want;
};

std::string many_addresses(int n) {
  std::string file;
  for (int i = 0; i < n; ++i) file += "MA 10.0.0." + std::to_string(i) + "\n";
  return file;
}

// MA, then n FLEETMEMBER lines of members m1.. at 10.x.y.z.
std::string many_members(int n) {
  std::string file = "MA 192.0.2.10\n";
  for (int i = 1; i <= n; ++i)
    file += "FLEETMEMBER m" + std::to_string(i) + " 10." + std::to_string(i / 65536) + "." +
            std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
  return file;
}

const std::string kLong = "BP 23" + std::string(250, ' ') + "BP 80\n";

const CheckCase kCheckCases[] = {
    {"a clean file",
     kMa + "# comment\n\nBP 23\nBR 6000 6010\nSP 53\nI gateway\nBA dialup\nAP 8080 partner\nNB 192.0.2.1\n"
           "NB 198.51.100.0/24\nRA on\nbp 23 telnet\nWO off\nMA auto\n",
     {}},
    {"MA auto alone judges", "MA auto\nWO on\n", {}},
    {"the kernel's answers", kMa + "RA flows\nAP auto\nap AUTO\nRA FLOWS\n", {}},
    {"IPv6 lines", "MA 2001:db8::10\nMA 2001:db8:1:2::/64\nMA ::ffff:192.0.2.10\nNB 2001:db8:ff::/48\nNB fe80::1\n"
                   "NB ::ffff:198.51.100.0/120\nU6 56\nU6 128\n",
     {}},
    {"IPv6 only judges", "MA 2001:db8::10\n", {}},
    {"a bad IPv6 address", kMa + "MA 2001:db8:::1\nMA 2001:db8::/129\n",
     {{2, E, "not an IPv6 address"}, {3, E, "not an IPv6 address"}}},
    {"a bad IPv6 network", kMa + "NB 2001:db8::/129\nNB ::ffff:10.0.0.0/8\n",
     {{2, E, "not an IPv6 address or network"}, {3, E, "not an IPv6 address or network"}}},
    {"a unit out of range", kMa + "U6 47\nU6 129\nU6 064\nU6\n",
     {{2, E, "48 to 128"}, {3, E, "48 to 128"}, {4, E, "48 to 128"}, {5, E, "48 to 128"}}},
    {"host bits of an IPv6 network", kMa + "NB 2001:db8::1/48\nMA 2001:db8:1::1/64\n",
     {{2, W, "write NB 2001:db8::/48"}, {3, W, "the whole network"}}},
    {"IPv6 loopback as MA", kMa + "MA ::1\n", {{2, W, "never judged"}}},
    // Read otherwise than meant: errors.
    {"two ports with a comma", kMa + "BP 23,25\n", {{2, E, "marks port 23 only"}}},
    {"a range with a dash", kMa + "BP 23-25\n", {{2, E, "for a range write BR 23 25"}}},
    {"two ports with a blank", kMa + "BP 23 25\n", {{2, E, "write BR 23 25 for a range"}}},
    {"trusted ports with a comma", kMa + "SP 53,123\n", {{2, E, "trusts port 53 only"}}},
    {"a port word", kMa + "BP telnet\n", {{2, E, "no port number: reads as port 0"}}},
    {"a port out of range", kMa + "BP 65536\n", {{2, E, "port outside 0-65535"}}},
    {"a reversed range", kMa + "BR 6010 6000\n", {{2, E, "write BR 6000 6010"}}},
    {"a range of one word", kMa + "BR 6000\n", {{2, E, "needs a lower and an upper port"}}},
    {"a port range with a dash", kMa + "BR 6000-6010\n", {{2, E, "write BR 6000 6010"}}},
    {"AP without its pattern", kMa + "AP 8080\n", {{2, E, "the pattern is missing"}}},
    {"AP without a port", kMa + "AP partner\n", {{2, E, "no port number"}}},
    {"AP with two patterns", kMa + "AP 8080 partner gw\n", {{2, E, "only the last word, \"gw\", is the pattern"}}},
    {"AP with a comment", kMa + "AP 8080 partner # db\n", {{2, E, "read as its pattern \"db\""}}},
    {"ignoreip read as I", kMa + "ignoreip 127.0.0.1\n", {{2, E, "write NB 127.0.0.1"}}},
    {"ICMP read as I", kMa + "ICMP gateway\n", {{2, E, "with the pattern \"CMP gateway\""}}},
    {"an empty pattern", kMa + "I\nBA\n", {{2, E, "no pattern"}, {3, E, "no pattern"}}},
    {"a pattern with a comment", kMa + "BA dialup # ISPs\n", {{2, E, "write BA dialup"}}},
    {"an address with a comment", kMa + "MA 192.0.2.11 # web\n", {{2, E, "write MA 192.0.2.11"}}},
    {"a DOS line end after an address", kMa + "MA 192.0.2.11\r\n", {{2, E, "ends in a carriage return"}}},
    {"a DOS line end after a pattern", kMa + "I gateway\r\n", {{2, E, "ends in a carriage return"}}},
    {"a DOS line end after a switch", kMa + "RA on\r\n", {{2, E, "ends in a carriage return"}}},
    {"a byte-order mark", "\xEF\xBB\xBFMA 192.0.2.10\nBP 23\n",
     {{1, E, "byte-order mark"}, {0, E, "no MA line"}}},
    {"a no-break space", kMa + "MA\xC2\xA0" "192.0.2.11\nBP\xC2\xA0" "23\n",
     {{2, E, "no-break space"}, {3, E, "no-break space"}}},
    {"an address with leading zeros", kMa + "MA 192.0.2.010\n", {{2, E, "not an address"}}},
    {"a network as MA", kMa + "MA 192.0.2.0/24\n", {{2, E, "not a network"}}},
    {"a bad network", kMa + "NB 10.0.0.0/33\nNB gateway\n", {{2, E, "line skipped"}, {3, E, "line skipped"}}},
    {"a switch neither on nor off", kMa + "RA yes\nWO maybe\n", {{2, E, "RA takes on, off or flows: read as RA on"}, {3, E, "WO takes on or off: read as WO on, which blocks less"}}},
    {"an unknown directive", kMa + "XY 1\n", {{2, E, "unknown directive \"XY\""}}},
    {"a long line", kMa + kLong, {{2, E, "longer than 255 characters"}}},
    // A NUL byte: its own finding, and the lines after it keep their numbers.
    {"a NUL byte", kMa + std::string("BP 2\0 3\n", 8) + "XY 1\n" + std::string("# note\0\n", 8) + "XY 2\n",
     {{2, E, "holds a NUL byte, so the daemon reads the line only up to it (\"BP 2\")"},
      {3, E, "unknown directive"}, {4, E, "holds a NUL byte"}, {5, E, "unknown directive"}}},
    {"a 33rd MA line", many_addresses(33), {{33, E, "more than 32 MA lines"}}},
    // Nothing judged: errors of the file.
    {"an empty file", "", {{0, E, "no directive"}}},
    {"comments only", "# nothing\n\n", {{0, E, "no directive"}}},
    {"no MA line", "BP 23\n", {{0, E, "no MA line"}}},
    {"only unusable MA lines", "MA gateway\n", {{1, E, "not an address"}, {0, E, "no MA line"}}},
    // Read as meant, probably not wanted: warnings.
    {"host bits of a network", kMa + "NB 10.0.0.1/24\n", {{2, W, "write NB 10.0.0.0/24"}}},
    {"a DOS line end after a port", kMa + "BP 23\r\n", {{2, W, "ends in a carriage return"}}},
    {"a comment after a port", kMa + "BP 23 # telnet\n", {{2, W, "a comment after the value"}}},
    {"ssh blocked", kMa + "BP 22\n", {{2, W, "every ssh client"}}},
    {"ssh in a blocked range", kMa + "BR 20 25\n", {{2, W, "every ssh client"}}},
    {"port 0 blocked", kMa + "BP 0\n", {{2, W, "every ICMP sender is blocked"}}},
    {"a source port trusted and blocked", kMa + "SP 23\nBP 23\n", {{2, W, "trusts datagrams from source port 23"}}},
    {"loopback as MA", kMa + "MA 127.0.0.1\n", {{2, W, "never judged"}}},
    {"I glued to its pattern", kMa + "Igateway\n", {{2, W, "write I gateway if that is meant"}}},
    {"a port glued to a word", kMa + "BP 23x\n", {{2, W, "write BP 23"}}},
    // The fleet's lines: a value the link could not use skips the line.
    {"a thousand members", many_members(1000), {}},
    {"a 4097th member", many_members(4097), {{4098, E, "more than 4096 FLEETMEMBER lines"}}},
    {"an engine by name", kMa + "FLEET engine.example:6379\n", {{2, E, "numeric address and a port"}}},
    {"an engine without a port", kMa + "FLEETSENTINEL 192.0.2.31\n", {{2, E, "numeric address and a port"}}},
    {"a host name that widens a pattern", kMa + "FLEETHOST h*\n", {{2, E, "1 to 64 of"}}},
    {"a host name too long", kMa + "FLEETHOST " + std::string(65, 'h') + "\n", {{2, E, "1 to 64 of"}}},
    {"a member without its address", kMa + "FLEETMEMBER h2\n", {{2, E, "numeric address (FLEETMEMBER"}}},
    {"a member by name", kMa + "FLEETMEMBER h2 h2.example\n", {{2, E, "numeric address (FLEETMEMBER"}}},
    {"a quorum of none", kMa + "FLEETQUORUM 0\n", {{2, E, "whole number from 1"}}},
    {"a cap that is no number", kMa + "FLEETCAP many\n", {{2, E, "whole number from 1"}}},
    {"classes run together", kMa + "FLEETSHARE BP,HP\n", {{2, E, "rule classes"}}},
    {"a fleet keyword misspelt", kMa + "FLEETHOSTS h1\n", {{2, E, "unknown directive \"FLEETHOSTS\""}}},
};

// Compares position by position, so neither a missing, an extra nor a reordered finding goes
// unnoticed. The text is matched by a part only, which lets the wording around it change; an empty
// part would match anything.
void expect_findings(const std::vector<ConfigurationProblem>& got, const std::vector<Want>& want) {
  // Must be an ASSERT: the loop indexes want with got's index and would run past its end if want
  // were shorter. It leaves this helper only, not the calling test, so the remaining cases still
  // run.
  ASSERT_EQ(got.size(), want.size()) << (got.empty() ? std::string("no finding") : got[0].why);
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& [line, kind, part] = want[i];
    EXPECT_EQ(got[i].line_number, line) << got[i].why;
    EXPECT_EQ(got[i].kind, kind) << got[i].why;
    EXPECT_NE(got[i].why.find(part), std::string::npos) << got[i].why << "\n  lacks: " << part;
  }
}

TEST(ConfigurationCheck, TellsErrorsFromWarningsWithWhatToWriteInstead) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  for (const CheckCase& c : kCheckCases) {
    // Failures are reported at lines inside expect_findings, which all rows share; the trace adds
    // which row it was.
    SCOPED_TRACE(c.what);
    write_file(path, c.file);
    const auto problems = configuration_problems(path.c_str());
    expect_findings(problems, c.want);
    // Worked out from the wanted findings and not from the returned ones, so that has_errors is
    // held against the table and not against the checker's own result.
    bool error = false;
    for (const Want& w : c.want) error = error || std::get<1>(w) == E;
    EXPECT_EQ(has_errors(problems), error);
  }
}

TEST(ConfigurationCheck, TheFleetsSettingsAndItsCredentialsFileAsAWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "the credentials file must be root's: run as root";
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  const std::string credentials = dir / "fleet.credentials";
  const std::string on = kMa + "FLEET 127.0.0.1:6379\nFLEETHOST h1\nFLEETMEMBER h2 192.0.2.21\n";
  const std::string beyond = kMa + "FLEET 192.0.2.30:6379\nFLEETHOST h1\nFLEETMEMBER h2 192.0.2.21\n";
  const std::string ca = dir / "ca.pem";
  write_file(ca, "not a certificate\n");
  chmod(ca.c_str(), 0600);
  struct Case {
    const char* what;
    std::string file;
    const char* credentials;  // none: no file
    mode_t mode;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"all in order", on, "h1 s3cret\n", 0600, {}},
      {"no engine: off, nothing else looked at", kMa + "FLEETHOST h1\n", nullptr, 0600, {{0, W, "the fleet is off"}}},
      {"no host name", kMa + "FLEET 127.0.0.1:6379\nFLEETMEMBER h2 192.0.2.21\n", "h1 s3cret\n", 0600,
       {{0, E, "without FLEETHOST"}}},
      {"a quorum no member can reach", on + "FLEETQUORUM 2\n", "h1 s3cret\n", 0600, {{0, W, "only 1 other members"}}},
      {"this host as a member", on + "FLEETMEMBER h1 192.0.2.11\n", "h1 s3cret\n", 0600,
       {{0, W, "names this host"}}},
      {"no credentials", on, nullptr, 0600, {{0, E, "No such file"}}},
      {"credentials others may read", on, "h1 s3cret\n", 0640, {{0, E, "readable by root alone"}}},
      {"credentials not one line USER PASSWORD", on, "h1\n", 0600, {{0, E, "USER PASSWORD"}}},
      {"an engine beyond loopback in the clear", beyond, "h1 s3cret\n", 0600, {{0, W, "in the clear"}}},
      {"a Sentinel beyond loopback in the clear",
       kMa + "FLEETSENTINEL [2001:db8::31]:26379\nFLEETHOST h1\nFLEETMEMBER h2 192.0.2.21\n",
       "h1 s3cret\n", 0600, {{0, W, "FLEETSENTINEL [2001:db8::31]:26379 is not on loopback"}}},
      {"TLS with a CA file that holds none", beyond + "FLEETCA " + ca + "\n", "h1 s3cret\n", 0600,
       {{0, E, "holds no certificate"}}},
      {"a client certificate without its key", beyond + "FLEETCA " + ca + "\nFLEETCERT " + ca + "\n", "h1 s3cret\n",
       0600, {{0, E, "go together"}}},
      {"a CA file that is not there", on + "FLEETCA /nonexistent/ca.pem\n", "h1 s3cret\n", 0600,
       {{0, E, "No such file"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.file);
    std::filesystem::remove(credentials);
    if (c.credentials) {
      write_file(credentials, c.credentials);
      chmod(credentials.c_str(), c.mode);
    }
    Configuration config;
    ASSERT_FALSE(has_errors(configuration_problems(path.c_str(), config)));
    const auto problems = fleet_problems(path.c_str(), config, credentials);
    expect_findings(problems, c.want);
    for (const ConfigurationProblem& p : problems) EXPECT_EQ(p.why.find("s3cret"), std::string::npos);
  }
  // A link to a good file is refused.
  write_file(path, on);
  write_file(dir / "real", "h1 s3cret\n");
  chmod((dir / "real").c_str(), 0600);
  std::filesystem::remove(credentials);
  std::filesystem::create_symlink(dir / "real", credentials);
  Configuration config;
  configuration_problems(path.c_str(), config);
  expect_findings(fleet_problems(path.c_str(), config, credentials), {{0, E, "not a regular file"}});
}

TEST(ConfigurationCheck, AFileThatCannotBeReadIsOneError) {
  TempDir dir;
  const std::string fifo = dir / "fifo.conf";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here: a checker
  // that simply opened it would hang the test. The assertion keeps a failed mkfifo from turning
  // this into a second missing-file case.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {dir / "missing.conf", "cannot read: No such file or directory"},
      {dir.path(), "cannot read: not a regular file"},
      {fifo, "cannot read: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto problems = configuration_problems(c.path.c_str());
    // Guards the problems[0] accesses below, which would be undefined on an empty result.
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0].line_number, 0);
    // With no line to quote, the finding carries the path in its place.
    EXPECT_EQ(problems[0].line, c.path);
    EXPECT_EQ(problems[0].why, c.why);
    EXPECT_EQ(problems[0].kind, E);
    Configuration config;
    EXPECT_FALSE(load_configuration(config, c.path.c_str())) << "the load refuses what check-config refuses";
  }
}

TEST(ConfigurationCheck, TheShippedFileWatchesEveryAddressWithoutBlocking) {
  // GRAVLOK_SOURCE_DIR has to be a macro that expands to a string literal, as it is joined to the
  // literal after it.
  const std::string shipped = GRAVLOK_SOURCE_DIR "/dist/gravlok.conf";
  const auto config = std::make_unique<Configuration>();
  expect_findings(configuration_problems(shipped.c_str(), *config), {});
  EXPECT_TRUE(config->my_addresses_auto);
  EXPECT_TRUE(config->watch_only);
  EXPECT_TRUE(config->replies_allowed);
  EXPECT_EQ(config->never_block_count, 0) << "its never-block lines are examples";
}

// Lines of /proc/net/{tcp,udp}{,6}: the addresses as the kernel writes them on
// a little-endian machine.
const char* kHeading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";

TEST(ConfigurationCheck, WarnsOfEveryListeningHighPortThatNoApLineNames) {
  TempDir dir;
  const std::string proc_net = dir / "net";
  std::filesystem::create_directories(proc_net);
  write_file(proc_net + "/tcp", std::string(kHeading) +
                                    "   0: 00000000:1538 00000000:0000 0A 0 0 0\n"     // *:5432 listening
                                    "   1: 0100007F:18EB 00000000:0000 0A 0 0 0\n"     // 127.0.0.1:6379: loopback only
                                    "   2: 0A02000A:9C40 0B02000A:01BB 01 0 0 0\n"     // 10.0.2.10:40000: a client
                                    "   3: 00000000:0016 00000000:0000 0A 0 0 0\n"     // *:22: not a high port
                                    "   4: 0A02000A:2382 00000000:0000 0A 0 0 0\n");   // 10.0.2.10:9090
  write_file(proc_net + "/tcp6", std::string(kHeading) +
                                     "   0: 00000000000000000000000000000000:1F90 "
                                     "00000000000000000000000000000000:0000 0A 0 0 0\n"  // [::]:8080
                                     "   1: 00000000000000000000000001000000:2328 "
                                     "00000000000000000000000000000000:0000 0A 0 0 0\n"  // [::1]:9000
                                     "   2: 0000000000000000FFFF00000100007F:2329 "
                                     "00000000000000000000000000000000:0000 0A 0 0 0\n");  // ::ffff:127.0.0.1:9001
  write_file(proc_net + "/udp", std::string(kHeading) +
                                    "   0: 00000000:14E9 00000000:0000 07 0 0 0\n"     // *:5353
                                    "   1: 00000000:1538 00000000:0000 07 0 0 0\n");   // *:5432 as UDP too
  const std::vector<ListeningPort> want = {{false, 5353}, {false, 5432}, {true, 5432}, {true, 8080}, {true, 9090}};
  const std::vector<ListeningPort> ports = listening_ports(proc_net);
  EXPECT_EQ(ports, want);

  const std::string path = dir / "gravlok.conf";
  write_file(path, kMa + "AP 8080 partner\nBP 5353\nAP 9090 .\n");
  Configuration config;
  expect_findings(configuration_problems(path.c_str(), config, ports),
                  {{0, W, "UDP port 5353, which BP or BR marks"},
                   {0, W, "UDP port 5432, which no AP line names"},
                   {0, W, "TCP port 5432, which no AP line names: every client of it is blocked by the high-port "
                          "rule; write AP 5432 PATTERN"}});
  // "AP auto" opens every listening port; a port BP or BR marks stays told.
  write_file(path, kMa + "AP auto\nBP 5353\n");
  expect_findings(configuration_problems(path.c_str(), config, ports), {{0, W, "UDP port 5353, which BP or BR marks"}});
  EXPECT_TRUE(listening_ports(dir / "none").empty()) << "no tables: nothing listens";
}

TEST(ConfigurationCheck, DescribesTheAddressesWatchedAndTheMode) {
  TempDir dir;
  const std::string path = dir / "gravlok.conf";
  struct Case {
    std::string file;
    std::string addresses;
    std::string mode;
  };
  // The first row holds an unusable MA line: loading skips it and still succeeds, though the
  // checker calls such a line an error. Addresses come out in ascending order and not in file
  // order, IPv4 before IPv6, and in their shortest form: 2001:db8:0::10 becomes 2001:db8::10.
  const Case cases[] = {
      {"MA 192.0.2.10\nMA 10.0.0.1\nMA gateway\n", "10.0.0.1 192.0.2.10", "blocking"},
      {"BP 23\n", "none: nothing is judged", "blocking"},
      {"MA 192.0.2.10\nMA 2001:db8:0::10\nMA 2001:db8:1::/64\n", "192.0.2.10 2001:db8::10 2001:db8:1::/64", "blocking"},
      {"MA auto\nWO on\n", "none: nothing is judged (MA auto, but the host's interfaces are not known)",
       "watch only (WO on)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(path, c.file);
    Configuration config;
    ASSERT_TRUE(load_configuration(config, path.c_str()));
    // nullptr stands for interfaces that are not known, which is why the MA auto row describes no
    // address at all.
    const WatchDescription d = describe_watch(config, nullptr);
    EXPECT_EQ(d.addresses, c.addresses);
    // Only the beginning is compared, as the mode's text may go on after it; the addresses above
    // must match in full.
    EXPECT_TRUE(d.mode.starts_with(c.mode)) << d.mode;
  }
}

}  // namespace
}  // namespace gvk
