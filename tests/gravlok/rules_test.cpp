// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "gravlok/configuration.h"
#include "gravlok/rules.h"
#include "support/addresses.h"
#include "support/recording_runner.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace gvk {
namespace {

using test::ip;
using test::make_layout;
using test::read_file;
using test::RecordingRunner;
using test::TempDir;
using test::write_file;

// Both lines end in a newline because a case's own lines are appended directly after them. The
// second address gives the cases that need it a source which is itself a host address.
constexpr const char* kHostAddresses = "MA 192.0.2.10\nMA 192.0.2.11\n";
constexpr const char* kRemote = "198.51.100.7";
constexpr const char* kHost = "192.0.2.10";
constexpr uint8_t kSyn = 0x02;
// SYN 0x02 plus ACK 0x10, the second step of a TCP handshake, so a packet carrying it answers a
// SYN.
constexpr uint8_t kSynAck = 0x12;
constexpr uint8_t kFinPshUrg = 0x29;  // an Xmas probe
constexpr uint8_t kRst = 0x04;
// SYN 0x02 plus RST 0x04. With RA on, a bare RST passes as a reply to a high port, but the added
// SYN must make it count as a probe.
constexpr uint8_t kSynRst = 0x06;

// One packet judged against a configuration, a cached name and the blacklist.
struct RuleCase {
  const char* what;
  // There is no default, so every row has to set it: a null pointer here could not be joined to
  // the addresses. Rows with nothing to add pass an empty string.
  const char* config;            // lines after the host's addresses
  const char* cached_name = "";  // the source's name in the host-name cache; "" = not cached
  // The rule still fires for such a source, so a row sets fired but leaves blocks false.
  bool already_blocked = false;  // the source is in the blacklist before the packet
  // Counts as a trusted port only in rows whose configuration says SP 4000.
  int source_port = 4000;
  // Lies below the high-port limit, where 1024 passes and 1025 fires, so a row that keeps this
  // default can be blocked only through a configured line.
  int destination_port = 23;
  int icmp_check_flag = 0;
  // Matters only in rows with RA on, where a reply escapes the high-port rule alone: blocked
  // ports, banned names and AP patterns still block it. Zero means no flag is set, which is a NULL
  // probe and not a reply.
  uint8_t tcp_flags = 0;
  Rule fired = Rule::none;  // the first rule that fires, which blocks the source
  // True when this packet causes a new block: one command, one log line and one blacklist entry.
  bool blocks = false;
  const char* source = kRemote;
  const char* destination = kHost;
  const char* addresses = kHostAddresses;
};

const RuleCase kRuleCases[] = {
    // Which packets are judged at all.
    {.what = "no host addresses: nothing judged", .config = "BP 23\n", .addresses = ""},
    {.what = "not to the host", .config = "BP 23\n", .destination = "192.0.2.99"},
    {.what = "between two host addresses", .config = "BP 23\n", .source = "192.0.2.11"},
    {.what = "from a host address to elsewhere", .config = "BP 23\n", .source = "192.0.2.11", .destination = kRemote},
    {.what = "address with a leading zero matches nothing", .config = "BP 23\n", .addresses = "MA 192.0.2.010\n"},
    // Rule 1: blocked destination ports.
    {.what = "blocked port", .config = "BP 23\n", .fired = Rule::blocked_port, .blocks = true},
    {.what = "blocked port ignores trusted source port", .config = "BP 23\nSP 4000\n", .fired = Rule::blocked_port, .blocks = true},
    {.what = "port in a blocked range", .config = "BR 6000 6010\n", .destination_port = 6005, .fired = Rule::blocked_port, .blocks = true},
    {.what = "unmarked low port", .config = "BP 22\n"},
    {.what = "port 0 marked blocks ICMP", .config = "BP telnet\n", .source_port = 0, .destination_port = 0, .fired = Rule::blocked_port,
     .blocks = true},
    // Rule 2: high ports.
    {.what = "port 1024 is not high", .config = "", .destination_port = 1024},
    {.what = "port 1025 is high", .config = "", .destination_port = 1025, .fired = Rule::high_port, .blocks = true},
    {.what = "high port named by AP", .config = "AP 1025 partner\n", .destination_port = 1025},
    {.what = "reply from an untrusted port", .config = "", .source_port = 53, .destination_port = 32768, .fired = Rule::high_port,
     .blocks = true},
    {.what = "reply from a trusted port", .config = "SP 53\n", .source_port = 53, .destination_port = 32768},
    {.what = "reply to a port named by AP", .config = "AP 32768 x\n", .source_port = 53, .destination_port = 32768},
    {.what = "AP for another port does not help", .config = "AP 8081 partner\n", .destination_port = 8080, .fired = Rule::high_port,
     .blocks = true},
    // Rule 3: ICMP hosts.
    {.what = "ICMP, no I line, named source", .config = "", .cached_name = "host.example", .source_port = 0,
     .destination_port = 0, .icmp_check_flag = 1, .fired = Rule::icmp_host, .blocks = true},
    {.what = "ICMP, source without name", .config = "", .source_port = 0, .destination_port = 0,
     .icmp_check_flag = 1},
    {.what = "ICMP error report not tested", .config = "", .cached_name = "host.example", .source_port = 0,
     .destination_port = 0, .icmp_check_flag = 0},
    {.what = "ICMP from a matching host, mixed case", .config = "I gateway\n", .cached_name = "Core-GATEWAY.example",
     .source_port = 0, .destination_port = 0, .icmp_check_flag = 1},
    {.what = "ICMP from another host", .config = "I gateway\n", .cached_name = "host.example", .source_port = 0,
     .destination_port = 0, .icmp_check_flag = 1, .fired = Rule::icmp_host, .blocks = true},
    {.what = "ICMP, empty I pattern matches nothing", .config = "I\n", .cached_name = "host.example",
     .source_port = 0, .destination_port = 0, .icmp_check_flag = 1, .fired = Rule::icmp_host, .blocks = true},
    // Rule 4a: banned hosts.
    {.what = "banned name, mixed case", .config = "BA dialup\n", .cached_name = "pool-DIALUP-1.isp",
     .destination_port = 80, .fired = Rule::host_patterns, .blocks = true},
    {.what = "banned name equal to pattern", .config = "BA Dialup\n", .cached_name = "dialup",
     .destination_port = 80, .fired = Rule::host_patterns, .blocks = true},
    {.what = "banned name, trusted source port", .config = "BA dialup\nSP 4000\n", .cached_name = "dialup.isp",
     .destination_port = 80, .fired = Rule::host_patterns, .blocks = true},
    {.what = "unbanned name", .config = "BA dialup\n", .cached_name = "gw.example", .destination_port = 80},
    {.what = "banned pattern, source without name", .config = "BA dialup\n", .destination_port = 80},
    {.what = "empty BA pattern matches nothing", .config = "BA\n", .cached_name = "gw.example",
     .destination_port = 80},
    {.what = "two matching patterns block once", .config = "BA dialup\nBA isp\n", .cached_name = "dialup.isp",
     .destination_port = 80, .fired = Rule::host_patterns, .blocks = true},
    {.what = "blocked port and banned name block once", .config = "BP 23\nBA dialup\n", .cached_name = "dialup",
     .fired = Rule::blocked_port, .blocks = true},
    {.what = "every rule fires, one block", .config = "BP 8080\nBA dialup\nAP 8080 partner\nI gw\n",
     .cached_name = "dialup", .destination_port = 8080, .icmp_check_flag = 1, .fired = Rule::blocked_port,
     .blocks = true},
    {.what = "already blocked source: nothing more", .config = "BA dialup\nBP 23\n", .cached_name = "dialup",
     .already_blocked = true, .fired = Rule::blocked_port},
    // Rule 4b: allowed ports.
    {.what = "AP port, matching name in mixed case", .config = "AP 8080 partner\n", .cached_name = "GW-Partner-2",
     .destination_port = 8080},
    {.what = "AP port, upper-case pattern", .config = "AP 8080 PARTNER\n", .cached_name = "gw.partner.net",
     .destination_port = 8080},
    {.what = "AP port, other name", .config = "AP 8080 partner\n", .cached_name = "dialup-9.example",
     .destination_port = 8080, .fired = Rule::host_patterns, .blocks = true},
    {.what = "AP port, no name cached", .config = "AP 8080 partner\n", .destination_port = 8080},
    {.what = "AP port, other name, trusted source port", .config = "AP 8080 partner\nSP 53\n",
     .cached_name = "dialup-9.example", .source_port = 53, .destination_port = 8080},
    {.what = "AP port, pattern of another port", .config = "AP 8080 partner\nAP 9090 gw\n",
     .cached_name = "gw.example", .destination_port = 8080, .fired = Rule::host_patterns, .blocks = true},
    {.what = "AP port, second entry for the port matches", .config = "AP 8080 partner\nAP 8080 gw\n",
     .cached_name = "gw.example", .destination_port = 8080},
    {.what = "AP on a low port", .config = "AP 80 partner\n", .cached_name = "gw.example", .destination_port = 80,
     .fired = Rule::host_patterns, .blocks = true},
    {.what = "AP without port never takes effect", .config = "AP partner\n", .cached_name = "gw.example",
     .source_port = 0, .destination_port = 0},
    // Never-block networks stop every rule.
    {.what = "never-blocked address, blocked port", .config = "NB 198.51.100.7\nBP 23\n"},
    {.what = "never-blocked network, every rule would fire", .config = "NB 198.51.100.0/24\nBP 8080\nBA dialup\nI gw\n",
     .cached_name = "dialup", .destination_port = 8080, .icmp_check_flag = 1},
    {.what = "never-blocked network, high port", .config = "NB 198.51.0.0/16\n", .destination_port = 40000},
    {.what = "never-blocked everything", .config = "NB 0.0.0.0/0\nBP 23\n"},
    {.what = "another never-blocked network", .config = "NB 198.51.101.0/24\nNB 198.51.100.8\nBP 23\n",
     .fired = Rule::blocked_port, .blocks = true},
    {.what = "malformed never-block line protects nobody", .config = "NB 198.51.100.7/33\nBP 23\n", .fired = Rule::blocked_port, .blocks = true},
    // Replies to the host's own connections.
    {.what = "replies on: SYN+ACK to a high port", .config = "RA on\n", .source_port = 8443,
     .destination_port = 40000, .tcp_flags = kSynAck},
    {.what = "replies on: SYN to a high port", .config = "RA on\n", .destination_port = 40000, .tcp_flags = kSyn,
     .fired = Rule::high_port, .blocks = true},
    {.what = "replies on: Xmas probe", .config = "RA on\n", .destination_port = 40000, .tcp_flags = kFinPshUrg,
     .fired = Rule::high_port, .blocks = true},
    {.what = "replies on: NULL probe", .config = "RA on\n", .destination_port = 40000, .fired = Rule::high_port, .blocks = true},
    {.what = "replies off: SYN+ACK to a high port", .config = "RA on\nRA off\n", .source_port = 8443,
     .destination_port = 40000, .tcp_flags = kSynAck, .fired = Rule::high_port, .blocks = true},
    {.what = "replies switch absent: SYN+ACK to a high port", .config = "", .source_port = 8443,
     .destination_port = 40000, .tcp_flags = kSynAck, .fired = Rule::high_port, .blocks = true},
    // A peer that restarted answers the host's next segment with a bare reset.
    {.what = "replies on: RST to a high port", .config = "RA on\n", .source_port = 5432,
     .destination_port = 40000, .tcp_flags = kRst},
    {.what = "replies on: SYN+RST to a high port", .config = "RA on\n", .destination_port = 40000,
     .tcp_flags = kSynRst, .fired = Rule::high_port, .blocks = true},
    {.what = "replies off: RST to a high port", .config = "", .source_port = 5432, .destination_port = 40000,
     .tcp_flags = kRst, .fired = Rule::high_port, .blocks = true},
    {.what = "replies on: RST to a blocked port", .config = "RA on\nBP 23\n", .tcp_flags = kRst,
     .fired = Rule::blocked_port, .blocks = true},
    {.what = "replies on: ACK to a blocked port", .config = "RA on\nBR 30000 50000\n", .destination_port = 40000,
     .tcp_flags = kSynAck, .fired = Rule::blocked_port, .blocks = true},
    {.what = "replies on: ACK from a banned name", .config = "RA on\nBA dialup\n", .cached_name = "dialup",
     .destination_port = 40000, .tcp_flags = kSynAck, .fired = Rule::host_patterns, .blocks = true},
    {.what = "replies on: ACK to an AP port from another name", .config = "RA on\nAP 8080 partner\n",
     .cached_name = "gw.example", .destination_port = 8080, .tcp_flags = kSynAck, .fired = Rule::host_patterns,
     .blocks = true},
};

// A fresh host: configuration, cache, blacklist and activity log below a temp dir.
struct Host {
  // The body runs after all members are built, so the configuration, cache and blacklist files
  // appear only once the objects using them exist. The cases therefore also rely on those objects
  // picking up content that arrives after their construction.
  explicit Host(const RuleCase& c) {
    log.set_path(layout.activity_log.c_str());
    // The first operand must be a std::string, since two C strings cannot be added. A default row
    // with BP 23 yields three lines: two MA lines, then the BP line.
    write_file(layout.configuration, std::string(c.addresses) + c.config);
    // Loading must succeed even for rows with malformed lines, such as NB with /33 or AP without a
    // port. A fatal ASSERT cannot be used here because it returns from the function, which gtest
    // does not support in constructors.
    EXPECT_TRUE(load_configuration(config, layout.configuration.c_str()));
    if (c.cached_name[0] != '\0') test::cache_names(layout.cache_root, {{c.source, c.cached_name}});
    if (c.already_blocked) {
      // Zero-filled first, so that the bytes behind the address text are NULs in the file and not
      // leftovers from the stack.
      TimedAddress r{};
      // The field takes 16 bytes, enough for the longest dotted address of 15 characters and its
      // NUL.
      std::strcpy(r.address, c.source);
      r.seconds_left = 100;
      // The file is a plain sequence of record images, so one struct is one complete record. The
      // length is passed explicitly because the bytes contain NULs, at which a C string would end.
      write_file(layout.blacklist, std::string(reinterpret_cast<const char*>(&r), sizeof r));
    }
  }

  [[nodiscard]] int blocked_lines() const {
    std::istringstream in(read_file(layout.activity_log));
    int count = 0;
    // Skips a 19-character prefix and compares the next 8 characters. compare throws
    // std::out_of_range if a line is shorter than 19, so each log line must carry the whole
    // prefix. An empty log gives 0.
    for (std::string line; std::getline(in, line);) count += line.compare(19, 8, "Blocked ") == 0 ? 1 : 0;
    return count;
  }

  // Members are built in this order and destroyed in reverse. Each one uses only those declared
  // above it, and dir outlives everything that works with files below it, so reordering them would
  // hand out objects not yet constructed.
  TempDir dir;
  Layout layout = make_layout(dir);
  ActivityLog log;
  RecordingRunner runner;
  // The callback answers with an empty string, so a source has a name only if the constructor
  // cached one, and no result depends on the machine's name service.
  HostCache cache{layout.cache_root, [](const char*) { return std::string(); }};
  Blacklist blacklist{layout, log, runner, cache};
  Configuration config;
  Rules rules{config, blacklist, cache};
};

// Each case gets its own Host, so a block made by one row cannot leak into the next. The outcome
// is then checked from four sides: the verdict, the commands issued, the activity log and the
// blacklist.
TEST(RulesDecision, BlocksExactlyWhenARuleFires) {
  for (const auto& c : kRuleCases) {
    SCOPED_TRACE(c.what);
    Host host(c);
    const Packet packet{.source = ip(c.source), .destination = ip(c.destination), .source_port = c.source_port,
                        .destination_port = c.destination_port, .icmp_type = 0, .icmp_check_flag = c.icmp_check_flag,
                        .tcp_flags = c.tcp_flags};
    // Taken before any block is made, so the verdict reflects only the state the row set up.
    const Verdict verdict = host.rules.check_rules(packet);
    // As the capture acts on a verdict.
    if (verdict)
      host.blacklist.block_source(packet.source, packet.source_port, packet.destination, packet.destination_port);
    // A source blocked before still fires its rules; the block does nothing more.
    EXPECT_EQ(static_cast<bool>(verdict), c.blocks || c.already_blocked);
    // Rows where nothing fires expect Rule::none, which also catches a rule that is reported
    // without a positive verdict.
    EXPECT_EQ(verdict.rule, c.fired);
    if (verdict) {
      // The verdict points at the caller's packet and holds no copy, so the packet has to outlive
      // it.
      EXPECT_EQ(verdict.packet, &packet);
    }
    using Strings = std::vector<std::string>;
    // Comparing the whole list proves the count as well as the text: a source matching both BA
    // dialup and BA isp must still produce one command. The trailing ampersand marks a background
    // command.
    EXPECT_EQ(host.runner.commands, c.blocks ? Strings{host.layout.block_ip + " " + c.source + " &"} : Strings{});
    EXPECT_EQ(host.blocked_lines(), c.blocks ? 1 : 0);
    // The condition groups as (blocks or already_blocked) ? 1 : 0, so a source listed beforehand
    // must still be listed afterwards.
    EXPECT_EQ(host.blacklist.is_blacklisted(ip(c.source)), c.blocks || c.already_blocked ? 1 : 0);
  }
}

// The kernel, as "RA flows" and "AP auto" ask it: its answers, and every question.
struct FakeOwnTraffic final : OwnTraffic {
  bool flow = false;
  bool socket = false;
  std::vector<std::string> asked;
  bool answers_host_flow(const Packet& p) override {
    asked.push_back("flow " + std::to_string(p.destination_port));
    return flow;
  }
  bool socket_takes(const Packet& p) override {
    asked.push_back("socket " + std::to_string(p.destination_port));
    return socket;
  }
};

TEST(RulesOwnTraffic, KernelIsAskedOnlyWhereTheHighPortRuleWouldBlock) {
  struct Case {
    const char* what;
    const char* config;
    int source_port;
    int destination_port;
    uint8_t tcp_flags;
    bool flow, socket;
    bool blocks;
    std::vector<std::string> asked;
  };
  using S = std::vector<std::string>;
  const Case cases[] = {
      {"no new form: never asked", "RA on\n", 88, 40088, 0, true, true, true, S{}},
      {"an answer of a flow of the host", "RA flows\nAP auto\n", 88, 40088, 0, true, false, false, S{"flow 40088"}},
      {"a socket takes it", "RA flows\nAP auto\n", 4000, 2222, kSyn, false, true, false, S{"flow 2222", "socket 2222"}},
      {"neither: blocked as before", "RA flows\nAP auto\n", 88, 40089, 0, false, false, true,
       S{"flow 40089", "socket 40089"}},
      {"AP auto alone asks no flow", "AP auto\n", 88, 40088, 0, true, false, true, S{"socket 40088"}},
      {"a low port: not asked", "RA flows\nAP auto\n", 4000, 80, kSyn, false, false, false, S{}},
      {"a trusted source port: not asked", "RA flows\nAP auto\nSP 53\n", 53, 40000, 0, false, false, false, S{}},
      {"an AP port: not asked", "RA flows\nAP auto\nAP 8080 x\n", 4000, 8080, kSyn, false, false, false, S{}},
      {"an ACK under RA flows: not asked", "RA flows\n", 443, 40000, kSynAck, false, false, false, S{}},
      {"a blocked port: the kernel cannot spare it", "RA flows\nAP auto\nBP 40023\n", 88, 40023, 0, true, true, true,
       S{"flow 40023"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleCase rc{.what = c.what, .config = c.config};
    Host host(rc);
    FakeOwnTraffic kernel;
    kernel.flow = c.flow;
    kernel.socket = c.socket;
    host.rules.set_own_traffic(&kernel);
    Packet packet{.source = ip(kRemote), .destination = ip(kHost), .source_port = c.source_port,
                  .destination_port = c.destination_port, .tcp_flags = c.tcp_flags};
    packet.protocol = c.tcp_flags != 0 ? 6 : 17;
    EXPECT_EQ(static_cast<bool>(host.rules.check_rules(packet)), c.blocks);
    EXPECT_EQ(kernel.asked, c.asked);
  }
}

// The pattern is looked for inside the name, not the other way round: "partner" does not match the
// shorter "partne".
TEST(RulesPatternMatch, ContainsIgnoringCase) {
  struct MatchCase {
    const char* pattern;
    const char* name;
    bool want;
  };
  constexpr MatchCase kCases[] = {
      {"partner", "GW-Partner-2", true}, {"PARTNER", "partner", true}, {"gw", "gw", true},
      {"partner", "partne", false},      {"", "gw.example", false},    {"gw", "", false},
      {"", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + c.name);
    EXPECT_EQ(pattern_matches(c.pattern, c.name), c.want);
  }
}

}  // namespace
}  // namespace gvk
