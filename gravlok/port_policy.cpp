// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/port_policy.h"

#include <algorithm>
#include <charconv>

#include "gravlok/gravlok.h"

namespace gvk {

namespace {

// Decides which port rule, if any, a datagram breaks, and turns the policy behind that decision
// into text and back. PortPolicy::of() distils the configuration into port sets, own addresses and
// never-block lists. verdict() first asks judges() whether the datagram concerns this host at all,
// then tries the blocked-port rule before the high-port rule. serialize() and parse() share one
// line format, and parse() insists on the order that the binary searches in in_ranges() and
// in_prefixes() need. hold_refusal() tells beforehand when the port sets have too many runs for
// the kernel hold.
bool port_in(const PortPolicy::Ports& ports, int port) {
  return port >= 0 && port < kPortCount && ports.test(static_cast<size_t>(port));
}

// With "RA on", a TCP segment that carries ACK answers a connection of this
// host (a scanner's SYN, FIN, NULL and Xmas probes carry none), and a reset
// without SYN opens nothing and learns nothing: a peer that restarted answers
// the host's next segment that way.
bool answers_the_host(uint8_t tcp_flags) {
  // A SYN+ACK (0x12) has the 0x10 bit and counts as an answer, as does a bare RST; a lone SYN does
  // not. UDP and ICMP carry flags 0, so they never count as answers.
  if ((tcp_flags & kTcpAck) != 0) return true;
  return (tcp_flags & kTcpRst) != 0 && (tcp_flags & kTcpSyn) == 0;
}

// parse() compares the whole first line with this, number included, so changing it makes texts
// written before unreadable.
constexpr std::string_view kHeader = "gravlok-port-policy 1";
constexpr std::string_view kEnd = "end";

// Runs of marked ports as "first" or "first-last", one line each.
void write_ports(std::string& out, std::string_view keyword, const PortPolicy::Ports& ports) {
  // With ports 80, 81, 82 and 443 marked, the keyword "blocked" gives "blocked 80-82" and "blocked
  // 443".
  for (int port = 0; port < kPortCount; ++port) {
    if (!ports.test(static_cast<size_t>(port))) continue;
    int last = port;
    while (last + 1 < kPortCount && ports.test(static_cast<size_t>(last + 1))) ++last;
    out.append(keyword).append(" ").append(std::to_string(port));
    if (last != port) out.append("-").append(std::to_string(last));
    out.append("\n");
    // The loop's own increment then moves on to last + 1, which is unmarked or past the end.
    port = last;
  }
}

std::optional<int> read_number(std::string_view text, int max) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a minus sign, so "-5" reads as a number and is refused here by its range.
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > max) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;  // one way to write each number
  return value;
}

// A single port such as "80" is the range 80 to 80, and "90-80" is refused. Both ends are checked
// before the first bit is set. Ports are added to those already marked, so several lines of one
// keyword build up one set.
bool read_ports(std::string_view value, PortPolicy::Ports& ports) {
  const size_t dash = value.find('-');
  const auto first = read_number(value.substr(0, dash), kPortCount - 1);
  const auto last = dash == std::string_view::npos ? first : read_number(value.substr(dash + 1), kPortCount - 1);
  if (!first || !last || *last < *first) return false;
  for (int port = *first; port <= *last; ++port) ports.set(static_cast<size_t>(port));
  return true;
}

bool read_switch(std::string_view value, bool& out) {
  if (value != "on" && value != "off") return false;
  out = value == "on";
  return true;
}

// Returns false for callers that pass it on; parse() uses only the message. why may be null when
// nobody wants the reason.
bool fail(std::string* why, std::string reason) {
  if (why != nullptr) *why = std::move(reason);
  return false;
}

}  // namespace

PortPolicy PortPolicy::of(const Configuration& config) {
  PortPolicy policy;
  for (size_t port = 0; port < kPortCount; ++port) {
    if (config.blocked_dst_ports[port] == 'Y') policy.blocked_dst_ports.set(port);
    if (config.trusted_src_ports[port] == 'Y') policy.trusted_src_ports.set(port);
  }
  // An "AP" entry for port 0 never takes effect; the high-port rule only asks
  // about ports above 1024.
  for (int i = 0; i < config.allowed_port_host_count; ++i) {
    const int port = config.allowed_port_hosts[i].port;
    if (port > 0 && port < kPortCount) policy.allowed_ports.set(static_cast<size_t>(port));
  }
  for (int i = 0; i < config.my_address_count; ++i) {
    const std::optional<Ipv4Address>& address = config.my_address_values[i];
    if (address && !policy.is_own(*address)) policy.own_addresses[static_cast<size_t>(policy.own_address_count++)] = *address;
  }
  std::copy_n(config.never_block.begin(), config.never_block_count, policy.never_block.begin());
  policy.never_block_count = config.never_block_count;
  for (int i = 0; i < config.my_address_count; ++i) {
    const std::optional<Ipv6Prefix>& prefix = config.my_address6_values[i];
    if (prefix && std::find(policy.own6.begin(), policy.own6.begin() + policy.own6_count, *prefix) ==
                      policy.own6.begin() + policy.own6_count)
      policy.own6[static_cast<size_t>(policy.own6_count++)] = *prefix;
  }
  std::copy_n(config.never_block6.begin(), config.never_block6_count, policy.never_block6.begin());
  policy.never_block6_count = config.never_block6_count;
  policy.replies_allowed = config.replies_allowed;
  policy.replies_flows = config.replies_flows;
  policy.allowed_auto = config.allowed_ports_auto;
  policy.kernel_hold = config.kernel_hold;
  policy.spared = config.fleet_addresses;
  policy.spared6 = config.fleet_addresses6;
  return policy;
}

const std::array<Ipv6Prefix, 4>& never_judged_networks6() {
  static const std::array<Ipv6Prefix, 4> networks = [] {
    std::array<uint8_t, Ipv6Address::kBytes> mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::array<uint8_t, Ipv6Address::kBytes> link_local{};
    link_local[0] = 0xfe;
    link_local[1] = 0x80;
    std::array<uint8_t, Ipv6Address::kBytes> multicast{};
    multicast[0] = 0xff;
    return std::array<Ipv6Prefix, 4>{{{96, Ipv6Address()},
                                      {96, Ipv6Address::from_network_bytes(mapped.data())},
                                      {10, Ipv6Address::from_network_bytes(link_local.data())},
                                      {8, Ipv6Address::from_network_bytes(multicast.data())}}};
  }();
  return networks;
}

bool never_judged_fixed(const Ipv6Address& address) {
  return address.is_multicast() || address.is_link_local() || address.ipv4_mapped() ||
         address.masked(96) == Ipv6Address();
}

bool PortPolicy::trusts(int source_port) const { return port_in(trusted_src_ports, source_port); }

bool PortPolicy::allows(int destination_port) const { return port_in(allowed_ports, destination_port); }

bool PortPolicy::is_own(Ipv4Address address) const {
  // Only the first own_address_count entries belong to the policy; the rest of the array must stay
  // out of the search.
  const auto end = own_addresses.begin() + own_address_count;
  return std::find(own_addresses.begin(), end, address) != end;
}

// The ranges must be ascending, must not overlap, and hold their ends as host-order numbers. With
// 10-20 and 30-40, the value 25 finds 30-40 as the first range starting after it, and the one
// before ends at 20, so the answer is false.
bool in_ranges(const AddressRange* ranges, int count, Ipv4Address address) {
  const uint32_t value = address.host_order();
  const AddressRange* end = ranges + count;
  // Only the last range that starts at or before the address can hold it.
  const AddressRange* after =
      std::upper_bound(ranges, end, value, [](uint32_t v, const AddressRange& range) { return v < range.first; });
  // When after equals ranges, the list is empty or the address lies below every range, and there
  // is no earlier range to look at.
  return after != ranges && value <= (after - 1)->last;
}

bool PortPolicy::never_blocked(Ipv4Address address) const {
  return in_ranges(never_block.data(), never_block_count, address) ||
         (!spared.empty() && std::binary_search(spared.begin(), spared.end(), address));
}

bool PortPolicy::is_own(const Ipv6Address& address) const {
  // Checked one by one, since own6 keeps the order in which the prefixes were given and is not
  // sorted.
  for (int i = 0; i < own6_count; ++i)
    if (own6[static_cast<size_t>(i)].holds(address)) return true;
  return false;
}

bool PortPolicy::never_blocked(const Ipv6Address& address) const {
  return in_prefixes(never_block6.data(), never_block6_count, address) ||
         (!spared6.empty() && std::binary_search(spared6.begin(), spared6.end(), address));
}

// Text without a slash is one address, length 128. An IPv4-mapped address is refused. Bits beyond
// the length are cut off and not refused: 2001:db8::1/32 gives the network 2001:db8:: and sets
// host_bits, so a caller that minds must check it.
std::optional<Ipv6Prefix> parse_ipv6_prefix(std::string_view text, bool* host_bits) {
  const size_t slash = text.find('/');
  int length = 128;
  if (slash != std::string_view::npos) {
    const auto read = read_number(text.substr(slash + 1), 128);
    if (!read) return std::nullopt;
    length = *read;
  }
  const std::optional<Ipv6Address> address = Ipv6Address::parse(text.substr(0, slash));
  if (!address || address->ipv4_mapped()) return std::nullopt;
  const Ipv6Address network = address->masked(length);
  if (host_bits != nullptr) *host_bits = network != *address;
  return Ipv6Prefix{length, network};
}

// Sorted by length, then network: the prefixes of one length are one range
// that a binary search answers for the address cut to that length.
int sort_prefixes(Ipv6Prefix* prefixes, int count) {
  // unique() only moves the repeats out of the way; callers must use the returned count, as the
  // entries after it are left over.
  std::sort(prefixes, prefixes + count);
  return static_cast<int>(std::unique(prefixes, prefixes + count) - prefixes);
}

bool in_prefixes(const Ipv6Prefix* prefixes, int count, const Ipv6Address& address) {
  const Ipv6Prefix* end = prefixes + count;
  // Each round handles the prefixes of one length: it finds where the group ends, cuts the address
  // to that length and searches the group for an exact match. The list must be sorted as
  // sort_prefixes() leaves it, or groups would be split and the search could miss.
  for (const Ipv6Prefix* group = prefixes; group != end;) {
    const int length = group->length;
    const Ipv6Prefix* group_end =
        std::partition_point(group, end, [length](const Ipv6Prefix& p) { return p.length == length; });
    const Ipv6Prefix wanted{length, address.masked(length)};
    if (std::binary_search(group, group_end, wanted)) return true;
    group = group_end;
  }
  return false;
}

bool PortPolicy::judges(const Packet& p) const {
  if (p.ipv6) {
    // As the daemon's rules: an unspecified, multicast, loopback or mapped
    // source names no sender, a mapped destination is IPv4's. A link-local or
    // multicast destination counts only as an "MA" entry, which is_own asks.
    const Ipv6Address& from = p.source6;
    if (never_judged_fixed(from) || p.destination6.ipv4_mapped()) return false;
    return is_own(p.destination6) && !is_own(p.source6) && !never_blocked(p.source6);
  }
  if (never_judged_fixed(p.source)) return false;
  return is_own(p.destination) && !is_own(p.source) && !never_blocked(p.source);
}

bool PortPolicy::blocked_port_fires(const Packet& p) const { return port_in(blocked_dst_ports, p.destination_port); }

bool PortPolicy::high_port_fires(const Packet& p, const KernelAnswers& kernel) const {
  if (replies_allowed && answers_the_host(p.tcp_flags)) return false;
  if (replies_flows && kernel.host_flow) return false;
  if (allowed_auto && kernel.host_socket) return false;
  return p.destination_port > kHighPortFloor && !allows(p.destination_port) && !trusts(p.source_port);
}

PortRule PortPolicy::verdict(const Packet& p, const KernelAnswers& kernel) const {
  if (!judges(p)) return PortRule::none;
  if (blocked_port_fires(p)) return PortRule::blocked_port;
  if (high_port_fires(p, kernel)) return PortRule::high_port;
  return PortRule::none;
}

namespace {

// Counts the ports that start a run, those marked while the port below is not: 80, 81 and 443 make
// two runs.
int runs_of(const PortPolicy::Ports& ports) {
  int runs = 0;
  for (size_t port = 0; port < ports.size(); ++port)
    if (ports.test(port) && (port == 0 || !ports.test(port - 1))) ++runs;
  return runs;
}

}  // namespace

// Empty when every list fits, otherwise a message about the first list that does not.
// KernelHold::follow() takes a non-empty result as the reason to load no hold.
std::string PortPolicy::hold_refusal() const {
  const std::pair<const Ports*, const char*> lists[] = {
      {&blocked_dst_ports, "BP and BR"}, {&trusted_src_ports, "SP"}, {&allowed_ports, "AP"}};
  for (const auto& [ports, names] : lists) {
    const int runs = runs_of(*ports);
    if (runs > kMaxHoldPortRuns)
      return std::string(names) + " mark " + std::to_string(runs) +
             " runs of consecutive ports; the kernel hold takes " + std::to_string(kMaxHoldPortRuns) + " at most";
  }
  return {};
}

std::string PortPolicy::serialize() const {
  std::string out(kHeader);
  out.append("\nhold ").append(kernel_hold ? "on" : "off");
  out.append("\nreplies ").append(replies_flows ? "flows" : replies_allowed ? "on" : "off").append("\n");
  if (allowed_auto) out.append("listening on\n");
  for (int i = 0; i < own_address_count; ++i)
    out.append("own ").append(own_addresses[static_cast<size_t>(i)].text().c_str()).append("\n");
  for (int i = 0; i < never_block_count; ++i) {
    const AddressRange& range = never_block[static_cast<size_t>(i)];
    out.append("never ").append(Ipv4Address::from_host_order(range.first).text().c_str());
    out.append(" ").append(Ipv4Address::from_host_order(range.last).text().c_str()).append("\n");
  }
  for (int i = 0; i < own6_count; ++i) {
    const Ipv6Prefix& own = own6[static_cast<size_t>(i)];
    out.append("own6 ").append(own.network.text().c_str()).append("/").append(std::to_string(own.length)).append("\n");
  }
  for (int i = 0; i < never_block6_count; ++i) {
    const Ipv6Prefix& never = never_block6[static_cast<size_t>(i)];
    out.append("never6 ").append(never.network.text().c_str()).append("/").append(std::to_string(never.length));
    out.append("\n");
  }
  for (const Ipv4Address a : spared) out.append("spare ").append(a.text().c_str()).append("\n");
  for (const Ipv6Address& a : spared6) out.append("spare6 ").append(a.text().c_str()).append("\n");
  write_ports(out, "blocked", blocked_dst_ports);
  write_ports(out, "trusted", trusted_src_ports);
  write_ports(out, "allowed", allowed_ports);
  out.append(kEnd).append("\n");
  return out;
}

std::optional<PortPolicy> PortPolicy::parse(std::string_view text, std::string* why) {
  PortPolicy policy;
  bool header = false;
  bool ended = false;
  int line_number = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      fail(why, "the text does not end in a line end");
      return std::nullopt;
    }
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    ++line_number;
    const std::string where = "line " + std::to_string(line_number) + ": ";
    if (ended) {
      fail(why, where + "text after the end");
      return std::nullopt;
    }
    if (!header) {
      if (line != kHeader) {
        fail(why, where + "not a port policy");
        return std::nullopt;
      }
      header = true;
      continue;
    }
    if (line == kEnd) {
      ended = true;
      continue;
    }
    const size_t space = line.find(' ');
    const std::string_view keyword = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    bool ok = false;
    if (keyword == "hold") {
      ok = read_switch(value, policy.kernel_hold);
    } else if (keyword == "replies") {
      policy.replies_flows = value == "flows";
      ok = policy.replies_flows ? (policy.replies_allowed = true) : read_switch(value, policy.replies_allowed);
    } else if (keyword == "listening") {
      ok = value == "on" && !policy.allowed_auto;
      policy.allowed_auto = true;
    } else if (keyword == "blocked") {
      ok = read_ports(value, policy.blocked_dst_ports);
    } else if (keyword == "trusted") {
      ok = read_ports(value, policy.trusted_src_ports);
    } else if (keyword == "allowed") {
      ok = read_ports(value, policy.allowed_ports) && !policy.allowed_ports.test(0);
    } else if (keyword == "own") {
      const auto address = Ipv4Address::parse(value);
      ok = address && policy.own_address_count < kMaxMyAddresses && !policy.is_own(*address);
      if (ok) policy.own_addresses[static_cast<size_t>(policy.own_address_count++)] = *address;
    } else if (keyword == "never") {
      const size_t blank = value.find(' ');
      const auto first = Ipv4Address::parse(value.substr(0, blank));
      const auto last = blank == std::string_view::npos ? std::nullopt : Ipv4Address::parse(value.substr(blank + 1));
      // In order and apart, as the load leaves them: what the kernel's
      // interval set takes without a second thought.
      const int count = policy.never_block_count;
      ok = first && last && *first <= *last && count < kMaxNeverBlock &&
           (count == 0 || (policy.never_block[static_cast<size_t>(count - 1)].last != UINT32_MAX &&
                           first->host_order() > policy.never_block[static_cast<size_t>(count - 1)].last + 1));
      if (ok) policy.never_block[static_cast<size_t>(policy.never_block_count++)] = {first->host_order(), last->host_order()};
    } else if (keyword == "spare") {
      // Ascending, once each, as serialize() writes them.
      const auto address = Ipv4Address::parse(value);
      ok = address && (policy.spared.empty() || policy.spared.back() < *address);
      if (ok) policy.spared.push_back(*address);
    } else if (keyword == "spare6") {
      const auto address = Ipv6Address::parse(value);
      ok = address && std::string(address->text().c_str()) == value &&
           (policy.spared6.empty() || policy.spared6.back() < *address);
      if (ok) policy.spared6.push_back(*address);
    } else if (keyword == "own6" || keyword == "never6") {
      // One text per prefix, as serialize() writes it.
      bool host_bits = false;
      const auto prefix = parse_ipv6_prefix(value, &host_bits);
      ok = prefix && !host_bits && value.find('/') != std::string_view::npos &&
           std::string(prefix->network.text().c_str()) + "/" + std::to_string(prefix->length) == value;
      if (ok && keyword == "own6") {
        const auto end = policy.own6.begin() + policy.own6_count;
        ok = policy.own6_count < kMaxMyAddresses && std::find(policy.own6.begin(), end, *prefix) == end;
        if (ok) policy.own6[static_cast<size_t>(policy.own6_count++)] = *prefix;
      } else if (ok) {
        const int count = policy.never_block6_count;
        ok = count < kMaxNeverBlock && (count == 0 || policy.never_block6[static_cast<size_t>(count - 1)] < *prefix);
        if (ok) policy.never_block6[static_cast<size_t>(policy.never_block6_count++)] = *prefix;
      }
    }
    if (!ok) {
      fail(why, where + "cannot read \"" + std::string(line) + "\"");
      return std::nullopt;
    }
  }
  if (!ended) {
    fail(why, "the text stops before its end line");
    return std::nullopt;
  }
  return policy;
}

}  // namespace gvk
