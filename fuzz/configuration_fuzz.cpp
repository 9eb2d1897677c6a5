// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// The configuration file as gravlok reads it: arbitrary bytes as the file,
// loaded twice into one Configuration (a reload must give what a first load
// gives), the problems check-config names, the tables' bounds, the
// never-block look-up against a scan of its ranges, and the rule chain
// against a plain reading of the tables for packets made from the file's own
// addresses (no host name is cached, so only the port rules can fire); the
// kernel hold's compiled tables, evaluated for the same packets over each
// protocol, and for IPv6 packets at the edges of the file's IPv6 networks,
// hold exactly where the daemon's port policy gives a verdict (for IPv6, the
// daemon's rules' own verdict).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firewall/hold_ruleset.h"
#include "fuzz_support.h"
#include "gravlok/blacklist.h"
#include "gravlok/capture.h"
#include "gravlok/configuration.h"
#include "gravlok/configuration_check.h"
#include "gravlok/rules.h"

namespace {

using namespace gvk;
using namespace gvk::fuzz;

constexpr size_t kMaxFileBytes = 16 * 1024;

// Commands are never started here: the rules only decide.
class NoSpawner final : public Spawner {
 public:
  int run_and_wait(const Command&) override { return 0; }
  [[nodiscard]] bool has_launcher() const override { return false; }
  std::optional<Route> start(CommandId, const Command&, Route) override { return Route::direct; }
  void kill_command(CommandId) override {}
  bool collect_events(bool, bool, std::vector<CommandEvent>&) override { return false; }
};

struct World {
  World() : layout(Layout::rooted_at(scratch_dir())) {
    reset_dir(layout.program_dir);
    reset_dir(layout.cache_root);
    reset_dir(scratch_dir() + "/var/log");
    log.set_path(layout.activity_log.c_str());
  }
  Layout layout;
  ActivityLog log;
  NoSpawner spawner;
  CommandRunner runner{spawner};
  HostCache cache{layout.cache_root, [](const char*) { return std::string(); }};
  Blacklist blacklist{layout, log, runner, cache};
  Configuration config;
  Rules rules{config, blacklist, cache};
};

bool reference_never_blocked(const Configuration& c, uint32_t address) {
  for (int i = 0; i < c.never_block_count; ++i)
    if (c.never_block[i].first <= address && address <= c.never_block[i].last) return true;
  return false;
}

bool names_port(const Configuration& c, int port) {
  for (int i = 0; i < c.allowed_port_host_count; ++i)
    if (c.allowed_port_hosts[i].port == port) return true;
  return false;
}

// The chain for a source without a cached name: only rules 1 and 2 can fire.
Rule reference_rule(const Configuration& c, const Packet& p) {
  bool to_host = false, from_host = false;
  for (int i = 0; i < c.my_address_count; ++i) {
    to_host = to_host || c.my_address_values[i] == p.destination;
    from_host = from_host || c.my_address_values[i] == p.source;
  }
  if (!to_host || from_host || reference_never_blocked(c, p.source.host_order())) return Rule::none;
  if (c.blocked_dst_ports[static_cast<size_t>(p.destination_port)] == 'Y') return Rule::blocked_port;
  // With "RA on", ACK answers the host, and so does a reset without SYN.
  const bool reset = (p.tcp_flags & kTcpRst) != 0 && (p.tcp_flags & kTcpSyn) == 0;
  const bool reply = c.replies_allowed && ((p.tcp_flags & kTcpAck) != 0 || reset);
  if (p.destination_port > 1024 && !names_port(c, p.destination_port) &&
      c.trusted_src_ports[static_cast<size_t>(p.source_port)] != 'Y' && !reply)
    return Rule::high_port;
  return Rule::none;
}

void check_tables(const Configuration& c) {
  for (const auto* table : {&c.blocked_dst_ports, &c.trusted_src_ports})
    for (const char mark : *table) FUZZ_CHECK(mark == 'Y' || mark == 'N');
  FUZZ_CHECK(c.my_address_count >= 0 && c.my_address_count <= kMaxMyAddresses);
  for (int i = 0; i < c.my_address_count; ++i) {
    const char* text = c.my_addresses[i];
    FUZZ_CHECK(std::memchr(text, '\0', sizeof c.my_addresses[i]) != nullptr);
    FUZZ_CHECK(!(c.my_address_values[i] && c.my_address6_values[i]));
    if (std::strchr(text, ':') == nullptr) {
      FUZZ_CHECK(std::strlen(text) < kDottedQuadSize);
      FUZZ_CHECK(c.my_address_values[i].has_value() == reference_dotted_quad(text));
      FUZZ_CHECK(!c.my_address6_values[i]);
      continue;
    }
    // An IPv6 entry names the IPv4 address only in the mapped form.
    const std::optional<Ipv6Address> whole = Ipv6Address::parse(text);
    FUZZ_CHECK(c.my_address_values[i].has_value() == (whole && whole->ipv4_mapped().has_value()));
    if (c.my_address_values[i]) FUZZ_CHECK(*c.my_address_values[i] == *whole->ipv4_mapped());
  }
  for (const auto& [table, count] : {std::pair{c.icmp_hosts.get(), c.icmp_host_count},
                                     std::pair{c.banned_hosts.get(), c.banned_host_count}}) {
    FUZZ_CHECK(count >= 0 && count <= kMaxHostPatterns);
    for (int i = 0; i < count; ++i) FUZZ_CHECK(std::memchr(table[i], '\0', kPatternSize) != nullptr);
  }
  for (int i = 0; i < c.allowed_port_host_count; ++i) {
    FUZZ_CHECK(c.allowed_port_hosts[i].port >= 0 && c.allowed_port_hosts[i].port < kPortCount);
    FUZZ_CHECK(std::memchr(c.allowed_port_hosts[i].pattern, '\0', kPatternSize) != nullptr);
  }
  // Never-block ranges: ordered, each whole, with a gap between each two.
  FUZZ_CHECK(c.never_block_count >= 0 && c.never_block_count <= kMaxNeverBlock);
  for (int i = 0; i < c.never_block_count; ++i) {
    FUZZ_CHECK(c.never_block[i].first <= c.never_block[i].last);
    if (i > 0) FUZZ_CHECK(c.never_block[i - 1].last < UINT32_MAX && c.never_block[i].first > c.never_block[i - 1].last + 1);
  }
}

// The kernel refuses intervals that overlap or touch: each set sorted, apart.
template <typename Range>
void check_intervals(const std::vector<Range>& ranges, uint32_t top) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    FUZZ_CHECK(ranges[i].first <= ranges[i].last && ranges[i].last <= top);
    if (i > 0) FUZZ_CHECK(ranges[i - 1].last < top && ranges[i].first > ranges[i - 1].last + 1);
  }
}

// One datagram as the kernel's tables and the daemon's policy see it. Of
// ICMPv6 the daemon judges echo request and reply only.
void check_hold(const firewall::HoldTables& tables, const PortPolicy& policy, const Packet& packet) {
  const uint8_t icmp = packet.ipv6 ? 58 : 1;
  for (const uint8_t protocol : {icmp, uint8_t{6}, uint8_t{17}}) {
    Packet p = packet;
    if (protocol == icmp) p.source_port = p.destination_port = 0;
    if (protocol != 6) p.tcp_flags = 0;
    if (protocol == 58) {
      for (const int type : {0, 1, 2, 127, 128, 129, 130, 133, 135, 136, 143, 255}) {
        p.icmp_type = type;
        FUZZ_CHECK(tables.holds(p, protocol) == (icmpv6_judged(type) && policy.verdict(p) != PortRule::none));
      }
      continue;
    }
    FUZZ_CHECK(tables.holds(p, protocol) == (policy.verdict(p) != PortRule::none));
  }
}

// The address one after (step 1) or before (step -1), wrapping around.
Ipv6Address step6(const Ipv6Address& address, int step) {
  uint8_t bytes[Ipv6Address::kBytes];
  std::memcpy(bytes, address.bytes(), sizeof bytes);
  for (size_t i = sizeof bytes; i-- > 0;) {
    const uint8_t was = bytes[i];
    bytes[i] = static_cast<uint8_t>(was + step);
    if ((step > 0 && bytes[i] != 0) || (step < 0 && was != 0)) break;
  }
  return Ipv6Address::from_network_bytes(bytes);
}

bool same_tables(const Configuration& a, const Configuration& b) {
  if (a.blocked_dst_ports != b.blocked_dst_ports || a.trusted_src_ports != b.trusted_src_ports) return false;
  if (a.my_address_count != b.my_address_count || a.icmp_host_count != b.icmp_host_count ||
      a.banned_host_count != b.banned_host_count || a.allowed_port_host_count != b.allowed_port_host_count ||
      a.never_block_count != b.never_block_count || a.replies_allowed != b.replies_allowed)
    return false;
  for (int i = 0; i < a.never_block_count; ++i)
    if (a.never_block[i].first != b.never_block[i].first || a.never_block[i].last != b.never_block[i].last)
      return false;
  for (int i = 0; i < a.banned_host_count; ++i)
    if (std::strcmp(a.banned_hosts[i], b.banned_hosts[i]) != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  static Configuration first;
  const std::string path = world.layout.configuration;

  Input input(data, size);
  const std::string ports = input.piece(16);  // source and destination ports and TCP flags of the packets
  const std::string file = input.rest(kMaxFileBytes);
  write_bytes(path, file);

  FUZZ_CHECK(load_configuration(first, path.c_str()));
  check_tables(first);
  // The world's configuration held the last input's tables: a reload replaces all.
  FUZZ_CHECK(load_configuration(world.config, path.c_str()));
  FUZZ_CHECK(same_tables(first, world.config));
  // The port policy is the tables' own, and the text HoldFW reads gives it back.
  FUZZ_CHECK(first.port_policy == PortPolicy::of(first));
  const std::optional<PortPolicy> handed = PortPolicy::parse(first.port_policy.serialize());
  FUZZ_CHECK(handed && *handed == first.port_policy);

  static Configuration checked;
  const auto problems = configuration_problems(path.c_str(), checked);
  FUZZ_CHECK(same_tables(first, checked));
  const int physical_lines = static_cast<int>(std::count(file.begin(), file.end(), '\n')) + 1;
  int last_line = 1;
  for (const ConfigurationProblem& p : problems) {
    if (p.line_number == 0) continue;  // the file as a whole: after the lines
    FUZZ_CHECK(p.line_number >= last_line && p.line_number <= physical_lines);
    FUZZ_CHECK(p.line.find('\n') == std::string::npos && !p.why.empty());
    last_line = p.line_number;
  }

  const Configuration& c = world.config;
  std::vector<uint32_t> sources = {0, 0xC0000214, UINT32_MAX};
  for (int i = 0; i < c.never_block_count; ++i)
    for (const uint32_t a : {c.never_block[i].first, c.never_block[i].last})
      for (const uint32_t near : {a - 1, a, a + 1}) sources.push_back(near);
  for (const uint32_t a : sources)
    FUZZ_CHECK(c.never_blocked(Ipv4Address::from_host_order(a)) == reference_never_blocked(c, a));

  std::vector<Ipv4Address> destinations = {Ipv4Address::from_host_order(0xC000020A)};
  // Each judged packet that passes the port rules looks its source up in the
  // cache on disk: a few addresses of each kind keep the run fast.
  for (int i = 0; i < c.my_address_count && destinations.size() < 4; ++i) {
    if (!c.my_address_values[i]) continue;
    destinations.push_back(*c.my_address_values[i]);
    sources.push_back(c.my_address_values[i]->host_order());
  }
  PortPolicy held = c.port_policy;
  held.kernel_hold = true;
  const firewall::HoldTables tables = firewall::compile_hold(held);
  check_intervals(tables.never, UINT32_MAX);
  for (const auto* ports_table : {&tables.blocked_ports, &tables.trusted_ports, &tables.allowed_ports})
    check_intervals(*ports_table, kPortCount - 1);
  FUZZ_CHECK(std::is_sorted(tables.own.begin(), tables.own.end()));

  // Every edge of the compiled tables, which random ports seldom meet: each
  // interval's ends and their neighbours, and the fixed edges of the rules.
  std::vector<int> edges = {0, 1, kHighPortFloor - 1, kHighPortFloor, kHighPortFloor + 1, kPortCount - 1};
  std::vector<int> trusted_edges = {0, kPortCount - 1};
  const auto add_edges = [](std::vector<int>& to, const std::vector<firewall::PortRange>& ranges) {
    for (size_t i = 0; i < ranges.size() && i < 8; ++i) {
      const int first = static_cast<int>(ranges[i].first);
      const int last = static_cast<int>(ranges[i].last);
      for (const int port : {first - 1, first, last, last + 1})
        if (port >= 0 && port < kPortCount) to.push_back(port);
    }
  };
  add_edges(edges, tables.blocked_ports);
  add_edges(edges, tables.allowed_ports);
  add_edges(trusted_edges, tables.trusted_ports);
  const uint8_t flag_sets[] = {0, kTcpSyn, kTcpAck, kTcpRst, kTcpSyn | kTcpRst, kTcpSyn | kTcpAck};
  for (size_t s = 0; s < sources.size() && s < 8; ++s)
    for (const Ipv4Address destination : destinations)
      for (const int destination_port : edges)
        for (const int source_port : trusted_edges)
          for (const uint8_t flags : flag_sets) {
            Packet p;
            p.source = Ipv4Address::from_host_order(sources[s]);
            p.destination = destination;
            p.source_port = source_port;
            p.destination_port = destination_port;
            p.tcp_flags = flags;
            check_hold(tables, held, p);
          }

  // IPv6: the ends of each compiled network and their neighbours, and the
  // addresses the daemon never judges as sources or destinations.
  std::vector<Ipv6Address> sources6, destinations6;
  for (const char* text : {"2001:db8::20", "::", "::1", "ff02::1", "fe80::1", "::ffff:192.0.2.20"}) {
    sources6.push_back(*Ipv6Address::parse(text));
    destinations6.push_back(*Ipv6Address::parse(text));
  }
  for (const auto* ranges : {&tables.own6, &tables.never6})
    for (size_t i = 0; i < ranges->size() && i < 6; ++i)
      for (const Ipv6Address& a : {(*ranges)[i].first, (*ranges)[i].last}) {
        for (const int step : {-1, 0, 1}) sources6.push_back(step == 0 ? a : step6(a, step));
        if (ranges == &tables.own6 && destinations6.size() < 10) destinations6.push_back(a);
      }
  for (int i = 0; i < held.own6_count && destinations6.size() < 12; ++i)
    destinations6.push_back(held.own6[static_cast<size_t>(i)].network);
  // The ports are the families' alike (the loop above meets their edges):
  // two a pair of addresses, turn about, keep the run fast.
  for (size_t s = 0; s < sources6.size() && s < 32; ++s)
    for (size_t d = 0; d < destinations6.size(); ++d)
      for (const int destination_port : {edges[(s + d) % edges.size()], kHighPortFloor + 1}) {
        Packet p;
        p.ipv6 = true;
        p.source6 = sources6[s];
        p.destination6 = destinations6[d];
        p.destination_port = destination_port;
        p.source_port = trusted_edges[(s + d) % trusted_edges.size()];
        p.tcp_flags = flag_sets[(s + d) % sizeof flag_sets];
        check_hold(tables, held, p);
      }

  for (size_t at = 0; at + 5 <= ports.size(); at += 5) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(ports[at + k]); };
    Packet p;
    p.source_port = byte(0) << 8 | byte(1);
    p.destination_port = byte(2) << 8 | byte(3);
    p.tcp_flags = byte(4);
    for (const Ipv4Address destination : destinations) {
      for (size_t s = 0; s < sources.size() && s < 24; ++s) {
        p.source = Ipv4Address::from_host_order(sources[s]);
        p.destination = destination;
        FUZZ_CHECK(world.rules.check_rules(p).rule == reference_rule(c, p));
        check_hold(tables, held, p);
      }
    }
    Packet p6 = p;
    p6.ipv6 = true;
    for (size_t s = 0; s < sources6.size() && s < 24; ++s)
      for (const Ipv6Address& destination : destinations6) {
        p6.source6 = sources6[s];
        p6.destination6 = destination;
        check_hold(tables, held, p6);
        // The policy the hold is compared with is the daemon's own judgement.
        const PortRule port_rule = c.port_policy.verdict(p6);
        const Rule want = port_rule == PortRule::blocked_port ? Rule::blocked_port
                          : port_rule == PortRule::high_port  ? Rule::high_port
                                                               : Rule::none;
        FUZZ_CHECK(world.rules.check_rules(p6).rule == want);
      }
  }
  return 0;
}
