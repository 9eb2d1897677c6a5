// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/configuration.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/safe_open.h"
#include "common/unique_file.h"
#include "gravlok/fleet_connection.h"
#include "gravlok/fleet_keys.h"

namespace gvk {

// The pattern tables are allocated without value-initialisation on purpose:
// their pages are only touched up to the counts, so untouched entries cost no
// resident memory. reset() therefore zeroes counts, never the tables.
Configuration::Configuration()
    : icmp_hosts(new HostPattern[kMaxHostPatterns]),
      banned_hosts(new HostPattern[kMaxHostPatterns]),
      allowed_port_hosts(new AllowedPortHost[kMaxHostPatterns]) {
  reset();
}

void Configuration::reset() {
  blocked_dst_ports.fill('N');
  trusted_src_ports.fill('N');
  my_address_count = icmp_host_count = banned_host_count = allowed_port_host_count = 0;
  never_block_count = never_block6_count = 0;
  ipv6_unit = kDefaultIpv6Unit;
  replies_allowed = false;
  replies_flows = false;
  allowed_ports_auto = false;
  my_addresses_auto = watch_only = watch_only_given = false;
  never_block_auto = false;
  fleet_addresses.clear();
  fleet_addresses6.clear();
  kernel_hold = false;
  port_policy = PortPolicy();
  fleet = FleetConfiguration();
  metrics = false;
  metrics_directory.clear();
}

bool Configuration::never_blocked(Ipv4Address address) const {
  return in_ranges(never_block.data(), never_block_count, address) ||
         std::binary_search(fleet_addresses.begin(), fleet_addresses.end(), address);
}

namespace {

constexpr int kLineBufferSize = 256;         // one fgets() yields at most 255 characters
constexpr int kMaxAddressLength = 15;        // a DottedQuad field holds 15 characters and the NUL
constexpr int kMaxPatternLength = kPatternSize - 1;

// Why a line is skipped or read in a way its writer may not expect; nullptr
// for a line that means what it says. The load ignores these; check-config
// prints them.
using Problem = const char*;
constexpr Problem kFine = nullptr;
constexpr Problem kUnknownDirective = "unknown directive: line skipped";
constexpr Problem kLongLine = "longer than 255 characters: the rest is read as a line of its own";
constexpr Problem kPortOutOfRange = "port outside 0-65535: line skipped";
constexpr Problem kNoPortBlocksIcmp =
    "no port number: reads as port 0, which every ICMP datagram carries, so every ICMP sender is blocked";
constexpr Problem kPortZeroBlocksIcmp =
    "marks port 0, which every ICMP datagram carries, so every ICMP sender is blocked";
constexpr Problem kNoPort = "no port number: reads as port 0";
constexpr Problem kRangeNeedsTwoPorts = "needs a lower and an upper port separated by a space: line skipped";
constexpr Problem kRangeReversed = "upper port below lower port: marks no port";
constexpr Problem kAllowedPortNeedsPattern = "needs a port and a pattern separated by a space: line skipped";
constexpr Problem kAllowedNoPort = "no port number: reads as port 0, so the line never takes effect";
constexpr Problem kAllowedPortZero = "port 0: the line never takes effect";
constexpr Problem kTooManyAddresses = "more than 32 MA lines: line skipped";
constexpr Problem kTooManyPatterns = "more than 65536 lines of this directive: line skipped";
constexpr Problem kTooManyNeverBlock = "more than 1024 NB lines: line skipped";
constexpr Problem kAddressTooLong = "address longer than 15 characters (43 for IPv6): line skipped";
constexpr Problem kNotAnIpv6Network = "not an IPv6 address or network ADDRESS/n (n 0-128): line skipped";
constexpr Problem kUnitOutOfRange = "not a prefix length 48-128: line skipped";
constexpr Problem kNoAddress = "no address: matches no datagram";
constexpr Problem kMetricsDirectory = "not an absolute directory: metrics are written to the default directory";
constexpr Problem kNotAnAddress = "not an address a.b.c.d (numbers 0-255 without leading zeros): matches no datagram";
constexpr Problem kNotANetwork =
    "not an address a.b.c.d or a network a.b.c.d/n (n 0-32, numbers without leading zeros): line skipped";
constexpr Problem kHostBitsSet = "address has bits beyond the prefix length: the whole network it lies in is meant";
constexpr Problem kPatternTooLong = "pattern longer than 63 characters: line skipped";
constexpr Problem kEmptyPattern = "empty pattern: matches no host name";
constexpr Problem kCarriageReturn = "pattern ends in a carriage return (a DOS line end): matches no host name";
constexpr Problem kBlankInPattern = "pattern holds a blank or a tab: matches no host name";
constexpr Problem kOnOrOff = "value must be on or off: read as the setting that blocks less";
constexpr Problem kRepliesValue = "value must be on, off or flows: read as on, which blocks less";

// A port number as text_to_int reads it, and whether the text held digits at
// all and a number that is a port (a long digit run that would wrap round
// into the port range is not).
struct Port {
  int32_t value;
  bool has_digits;
  bool in_range;
};

Port read_port(const char* text) {
  int i = 0;
  while (text[i] == ' ' || text[i] == '\t') ++i;
  const bool negative = text[i] == '-';
  if (negative) ++i;
  uint32_t magnitude = 0;  // held at kPortCount once beyond it
  bool has_digits = false;
  for (; text[i] >= '0' && text[i] <= '9'; ++i) {
    has_digits = true;
    magnitude = std::min<uint32_t>(magnitude * 10U + static_cast<uint32_t>(text[i] - '0'), kPortCount);
  }
  const bool in_range = magnitude < kPortCount && (!negative || magnitude == 0);
  return {text_to_int(text), has_digits, in_range};
}

Problem pattern_problem(const char* pattern) {
  if (pattern[0] == '\0') return kEmptyPattern;
  if (std::strchr(pattern, '\r') != nullptr) return kCarriageReturn;
  if (std::strpbrk(pattern, " \t") != nullptr) return kBlankInPattern;
  return kFine;
}

// An IPv6 "MA": an address or a network; the mapped form ::ffff:a.b.c.d is
// the IPv4 address.
Problem add_my_ipv6_address(Configuration& config, const char* value) {
  if (text_len(value) > kKeyTextSize - 1) return kAddressTooLong;
  const int i = config.my_address_count;
  config.my_address_values[i] = std::nullopt;
  config.my_address6_values[i] = std::nullopt;
  if (const std::optional<Ipv6Address> whole = Ipv6Address::parse(value)) {
    if (const std::optional<Ipv4Address> mapped = whole->ipv4_mapped()) config.my_address_values[i] = mapped;
  }
  bool host_bits = false;
  if (!config.my_address_values[i]) config.my_address6_values[i] = parse_ipv6_prefix(value, &host_bits);
  text_copy(config.my_addresses[config.my_address_count++], value);
  if (!config.my_address_values[i] && !config.my_address6_values[i]) return kNotAnAddress;
  return host_bits ? kHostBitsSet : kFine;
}

// A value beyond a table's limit is skipped whole: a cut-short pattern or
// address would match something the administrator never wrote.
Problem add_my_address(Configuration& config, const char* value) {
  if (text_equal_nocase("auto", value) == 1) {  // takes no entry of the table
    config.my_addresses_auto = true;
    return kFine;
  }
  if (config.my_address_count >= kMaxMyAddresses) return kTooManyAddresses;
  if (std::strchr(value, ':') != nullptr) return add_my_ipv6_address(config, value);
  if (text_len(value) > kMaxAddressLength) return kAddressTooLong;
  const std::optional<Ipv4Address> address = Ipv4Address::parse(value);
  config.my_address6_values[config.my_address_count] = std::nullopt;
  config.my_address_values[config.my_address_count] = address;
  text_copy(config.my_addresses[config.my_address_count++], value);
  if (value[0] == '\0') return kNoAddress;
  return address ? kFine : kNotAnAddress;
}

Problem add_pattern(HostPattern* table, int& count, const char* value) {
  if (count >= kMaxHostPatterns) return kTooManyPatterns;
  if (text_len(value) > kMaxPatternLength) return kPatternTooLong;
  text_copy(table[count++], value);
  return pattern_problem(value);
}

Problem mark_blocked_port(Configuration& config, const char* value) {
  const Port port = read_port(value);
  if (!port.in_range) return kPortOutOfRange;
  config.blocked_dst_ports[static_cast<size_t>(port.value)] = 'Y';
  if (port.value != 0) return kFine;
  return port.has_digits ? kPortZeroBlocksIcmp : kNoPortBlocksIcmp;
}

Problem mark_trusted_port(Configuration& config, const char* value) {
  const Port port = read_port(value);
  if (!port.in_range) return kPortOutOfRange;
  config.trusted_src_ports[static_cast<size_t>(port.value)] = 'Y';
  return port.has_digits ? kFine : kNoPort;
}

// "lower upper", split at the first space. A value without a space, or with a
// bound outside the port range, marks nothing: read literally it would mark
// every port from 0 (port 0 blocks every ICMP sender), which no typo should do.
Problem mark_port_range(Configuration& config, const char* value) {
  const int space = text_find(" ", value);
  if (space == 0) return kRangeNeedsTwoPorts;
  char lower_text[kLineBufferSize];
  char upper_text[kLineBufferSize];
  const Port lower = read_port(text_mid(lower_text, value, 1, space - 1));
  const char* upper_part = text_mid(upper_text, value, space + 1, text_len(value));
  const Port upper = read_port(text_ltrim(upper_text, upper_part));
  if (!lower.in_range || !upper.in_range) return kPortOutOfRange;
  if (upper.value < lower.value) return upper.has_digits ? kRangeReversed : kNoPort;
  for (int32_t port = lower.value; port <= upper.value; ++port)
    config.blocked_dst_ports[static_cast<size_t>(port)] = 'Y';
  if (lower.value != 0) return kFine;
  return lower.has_digits ? kPortZeroBlocksIcmp : kNoPortBlocksIcmp;
}

// "AP port pattern": the pattern is what follows the last space of the whole
// line, the port is read from what lies between the keyword and that space. A
// line without any space has no split point and is skipped. A port outside the
// port range could never equal a destination port, so its entry is not stored.
Problem add_allowed_port_host(Configuration& config, const char* line) {
  // "AP auto": the ports the host's own sockets listen on. Read as a port
  // and a pattern it would be port 0, which never takes effect.
  char value_text[kLineBufferSize];
  if (text_equal_nocase("auto", text_ltrim(value_text, line + 2)) == 1) {
    config.allowed_ports_auto = true;
    return kFine;
  }
  const int space = text_find_last(" ", line);
  if (space == 0) return kAllowedPortNeedsPattern;
  if (config.allowed_port_host_count >= kMaxHostPatterns) return kTooManyPatterns;
  char port_text[kLineBufferSize];
  char pattern_text[kLineBufferSize];
  const char* port_part = text_mid(port_text, line, 3, space - 1);
  const Port port = read_port(text_ltrim(port_text, port_part));
  const char* pattern = text_mid(pattern_text, line, space + 1, text_len(line));
  if (!port.in_range) return kPortOutOfRange;
  if (text_len(pattern) > kMaxPatternLength) return kPatternTooLong;
  AllowedPortHost& entry = config.allowed_port_hosts[config.allowed_port_host_count++];
  entry.port = port.value;
  text_copy(entry.pattern, pattern);
  if (port.value == 0) return port.has_digits ? kAllowedPortZero : kAllowedNoPort;
  return pattern_problem(pattern);
}

// The n of "/n": one or two digits, 0 to 32.
bool read_prefix_length(const char* text, int& length) {
  const size_t digits = std::strspn(text, "0123456789");
  if (digits == 0 || digits > 2 || text[digits] != '\0') return false;
  length = std::atoi(text);
  return length <= 32;
}

bool read_ipv6_prefix_length(const char* text, int& length) {
  const size_t digits = std::strspn(text, "0123456789");
  if (digits == 0 || digits > 3 || text[digits] != '\0' || (digits > 1 && text[0] == '0')) return false;
  length = std::atoi(text);
  return length <= 128;
}

Problem set_ipv6_unit(Configuration& config, const char* value) {
  int length = 0;
  if (!read_ipv6_prefix_length(value, length) || length < BlockKey::kMinIpv6Prefix) return kUnitOutOfRange;
  config.ipv6_unit = length;
  return kFine;
}

// "a.b.c.d" (one address) or "a.b.c.d/n" (a network). Stored as a range; the
// ranges are put in order once the whole file is read.
Problem add_never_block(Configuration& config, const char* value) {
  if (text_equal_nocase("auto", value) == 1) {  // takes no entry of the table
    config.never_block_auto = true;
    return kFine;
  }
  if (config.never_block_count + config.never_block6_count >= kMaxNeverBlock) return kTooManyNeverBlock;
  if (std::strchr(value, ':') != nullptr) {
    const char* slash = std::strchr(value, '/');
    const size_t address_length = slash != nullptr ? static_cast<size_t>(slash - value) : std::strlen(value);
    const std::optional<Ipv6Address> whole = Ipv6Address::parse(std::string_view(value, address_length));
    if (whole && whole->ipv4_mapped()) {
      // ::ffff:a.b.c.d(/n) names IPv4 addresses: the last 32 bits of the prefix.
      int length = 128;
      if (slash != nullptr && (!read_ipv6_prefix_length(slash + 1, length) || length < 96)) return kNotAnIpv6Network;
      const int v4_length = length - 96;
      const uint32_t mask = v4_length == 0 ? 0U : ~0U << (32 - v4_length);
      const uint32_t first = whole->ipv4_mapped()->host_order() & mask;
      config.never_block[static_cast<size_t>(config.never_block_count++)] = {first, first | ~mask};
      return (whole->ipv4_mapped()->host_order() & ~mask) != 0 ? kHostBitsSet : kFine;
    }
    bool host_bits = false;
    const std::optional<Ipv6Prefix> prefix = parse_ipv6_prefix(value, &host_bits);
    if (!prefix) return kNotAnIpv6Network;
    config.never_block6[static_cast<size_t>(config.never_block6_count++)] = *prefix;
    return host_bits ? kHostBitsSet : kFine;
  }
  const char* slash = std::strchr(value, '/');
  const size_t address_length = slash != nullptr ? static_cast<size_t>(slash - value) : std::strlen(value);
  const std::optional<Ipv4Address> address = Ipv4Address::parse(std::string_view(value, address_length));
  int length = 32;
  if (!address || (slash != nullptr && !read_prefix_length(slash + 1, length))) return kNotANetwork;
  const uint32_t mask = length == 0 ? 0U : ~0U << (32 - length);
  const uint32_t first = address->host_order() & mask;
  config.never_block[static_cast<size_t>(config.never_block_count++)] = {first, first | ~mask};
  return (address->host_order() & ~mask) != 0 ? kHostBitsSet : kFine;
}

// The fleet's engines, Sentinels and members are never blocked: the
// engine's reply to the link's high port, or a member's own traffic, must
// never cut the host off from the fleet. They have a table of their own
// beside the never-blocked networks, which the kernel's hold spares too.
void never_block_fleet(Configuration& config) {
  std::vector<std::string> addresses;
  for (const std::vector<std::string>* endpoints : {&config.fleet.engines, &config.fleet.sentinels})
    for (const std::string& text : *endpoints)
      if (const std::optional<fleet::Endpoint> endpoint = fleet::Endpoint::parse(text))
        addresses.push_back(endpoint->address);
  for (const auto& member : config.fleet.members) addresses.push_back(member.second);
  for (const std::string& text : addresses) {
    if (const std::optional<Ipv4Address> address = Ipv4Address::parse(text)) {
      config.fleet_addresses.push_back(*address);
    } else if (const std::optional<Ipv6Address> address6 = Ipv6Address::parse(text)) {
      if (const std::optional<Ipv4Address> mapped = address6->ipv4_mapped())
        config.fleet_addresses.push_back(*mapped);
      else
        config.fleet_addresses6.push_back(*address6);
    }
  }
  const auto sort_unique = [](auto& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
  };
  sort_unique(config.fleet_addresses);
  sort_unique(config.fleet_addresses6);
}

// Sorted by first address, overlapping and adjacent ranges joined: disjoint
// ranges with a gap between each two, which one binary search can answer.
void merge_never_block(Configuration& config) {
  AddressRange* ranges = config.never_block.data();
  const int count = config.never_block_count;
  std::sort(ranges, ranges + count, [](const AddressRange& a, const AddressRange& b) { return a.first < b.first; });
  int merged = 0;
  for (int i = 0; i < count; ++i) {
    if (merged > 0) {
      AddressRange& last = ranges[merged - 1];
      if (last.last == UINT32_MAX || ranges[i].first <= last.last + 1) {
        last.last = std::max(last.last, ranges[i].last);
        continue;
      }
    }
    ranges[merged++] = ranges[i];
  }
  config.never_block_count = merged;
}

// A value that is neither takes the reading that blocks less (safe): a typo
// in "WO off" must not switch blocking on.
Problem set_switch(bool& setting, const char* value, bool safe) {
  if (text_equal_nocase("on", value) == 1) {
    setting = true;
  } else if (text_equal_nocase("off", value) == 1) {
    setting = false;
  } else {
    setting = safe;
    return kOnOrOff;
  }
  return kFine;
}

// "RA flows" is "RA on" and, beyond it, every datagram that the kernel's
// connection tracking places in the answer direction of a flow the host opened.
Problem set_replies(Configuration& config, const char* value) {
  if (text_equal_nocase("flows", value) == 1) {
    config.replies_allowed = config.replies_flows = true;
    return kFine;
  }
  config.replies_flows = false;
  if (set_switch(config.replies_allowed, value, true) != kFine) return kRepliesValue;
  return kFine;
}

// The fleet's directives. Values are checked as the link needs them; a line
// the link could not use is skipped whole, so a typo never points the host
// at another engine or another name.
constexpr Problem kFleetEndpoint = "needs a numeric address and a port (192.0.2.30:6379, [2001:db8::30]:6379): line skipped";
constexpr Problem kFleetName = "needs a name of 1 to 64 of A-Z a-z 0-9 . _ -: line skipped";
constexpr Problem kFleetMember = "needs a member's name and its numeric address (FLEETMEMBER h2 192.0.2.21): line skipped";
constexpr Problem kFleetNumber = "needs a whole number from 1 up: line skipped";
constexpr Problem kFleetPath = "needs an absolute path without blanks: line skipped, and the fleet stays off";
constexpr Problem kFleetTlsName =
    "needs a host name or address of 1 to 253 of A-Z a-z 0-9 . - : line skipped, and the fleet stays off";
constexpr Problem kFleetClass = "needs rule classes of 1 to 32 of A-Z a-z 0-9 _ - separated by blanks: line skipped";
constexpr Problem kFleetTooMany = "more than 64 lines of this directive: line skipped";
constexpr size_t kMaxFleetLines = 64;
// Every member's feed is followed and its address never blocked: a fleet of
// a thousand hosts and more lists each one.
constexpr Problem kFleetTooManyMembers = "more than 4096 FLEETMEMBER lines: line skipped";
constexpr size_t kMaxFleetMembers = 4096;

std::vector<std::string> words_of(const char* value) {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = value;; ++c) {
    if (*c == ' ' || *c == '\t' || *c == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return words;
}

Problem add_fleet_endpoint(std::vector<std::string>& list, const char* value) {
  const std::vector<std::string> words = words_of(value);
  if (words.size() != 1 || !fleet::Endpoint::parse(words[0])) return kFleetEndpoint;
  if (list.size() >= kMaxFleetLines) return kFleetTooMany;
  list.push_back(words[0]);
  return kFine;
}

Problem set_fleet_name(std::string& name, const char* value) {
  const std::vector<std::string> words = words_of(value);
  if (words.size() != 1 || !fleet::is_host_name(words[0])) return kFleetName;
  name = words[0];
  return kFine;
}

// A TLS line that cannot be read keeps the link off: never the clear text
// instead.
Problem set_fleet_path(FleetConfiguration& fleet, std::string& path, const char* value) {
  const std::vector<std::string> words = words_of(value);
  if (words.size() != 1 || words[0].front() != '/') {
    fleet.tls_invalid = true;
    return kFleetPath;
  }
  path = words[0];
  return kFine;
}

Problem set_fleet_tls_name(FleetConfiguration& fleet, const char* value) {
  const std::vector<std::string> words = words_of(value);
  if (words.size() != 1 || words[0].size() > 253 ||
      !std::all_of(words[0].begin(), words[0].end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':';
      })) {
    fleet.tls_invalid = true;
    return kFleetTlsName;
  }
  fleet.tls_name = words[0];
  return kFine;
}

Problem add_fleet_member(FleetConfiguration& fleet, const char* value) {
  const std::vector<std::string> words = words_of(value);
  if (words.size() != 2 || !fleet::is_host_name(words[0]) || !fleet::Key::from_numeric(words[1])) return kFleetMember;
  if (fleet.members.size() >= kMaxFleetMembers) return kFleetTooManyMembers;
  fleet.members.emplace_back(words[0], words[1]);
  return kFine;
}

template <class Number>
Problem set_fleet_number(Number& setting, const char* value) {
  const std::vector<std::string> words = words_of(value);
  if (words.size() != 1 || words[0].size() > 9 ||
      !std::all_of(words[0].begin(), words[0].end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kFleetNumber;
  const long number = std::atol(words[0].c_str());
  if (number < 1) return kFleetNumber;
  setting = static_cast<Number>(number);
  return kFine;
}

Problem set_fleet_share(FleetConfiguration& fleet, const char* value) {
  const std::vector<std::string> words = words_of(value);
  if (words.empty() || !std::all_of(words.begin(), words.end(), [](const std::string& w) { return fleet::is_rule_class(w); }))
    return kFleetClass;
  fleet.share.insert(fleet.share.end(), words.begin(), words.end());
  return kFine;
}

// "METRICS" alone: the node exporter's directory; "METRICS /DIR": that one.
Problem set_metrics(Configuration& config, const char* value) {
  const std::vector<std::string> words = words_of(value);
  config.metrics = true;
  config.metrics_directory.clear();
  if (words.empty()) return kFine;
  if (words.size() != 1 || words[0][0] != '/') return kMetricsDirectory;
  config.metrics_directory = words[0];
  return kFine;
}

int upper(char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// The directives: a keyword of one or two letters (any case) and what it does
// with the value (what follows the keyword, without leading blanks) or the
// whole line. A new directive is one more line here.
struct Directive {
  const char* keyword;
  Problem (*apply)(Configuration& config, const char* value, const char* line);
};
constexpr Directive kDirectives[] = {
    {"I", [](Configuration& c, const char* v, const char*) {
       return add_pattern(c.icmp_hosts.get(), c.icmp_host_count, v);
     }},
    {"MA", [](Configuration& c, const char* v, const char*) { return add_my_address(c, v); }},
    {"BP", [](Configuration& c, const char* v, const char*) { return mark_blocked_port(c, v); }},
    {"BR", [](Configuration& c, const char* v, const char*) { return mark_port_range(c, v); }},
    {"BA", [](Configuration& c, const char* v, const char*) {
       return add_pattern(c.banned_hosts.get(), c.banned_host_count, v);
     }},
    {"SP", [](Configuration& c, const char* v, const char*) { return mark_trusted_port(c, v); }},
    {"AP", [](Configuration& c, const char*, const char* line) { return add_allowed_port_host(c, line); }},
    {"NB", [](Configuration& c, const char* v, const char*) { return add_never_block(c, v); }},
    {"RA", [](Configuration& c, const char* v, const char*) { return set_replies(c, v); }},
    {"WO", [](Configuration& c, const char* v, const char*) {
       c.watch_only_given = true;
       return set_switch(c.watch_only, v, true);
     }},
    {"KH", [](Configuration& c, const char* v, const char*) { return set_switch(c.kernel_hold, v, false); }},
    {"FLEET", [](Configuration& c, const char* v, const char*) { return add_fleet_endpoint(c.fleet.engines, v); }},
    {"FLEETSENTINEL", [](Configuration& c, const char* v, const char*) {
       return add_fleet_endpoint(c.fleet.sentinels, v);
     }},
    {"FLEETMASTER", [](Configuration& c, const char* v, const char*) { return set_fleet_name(c.fleet.master_name, v); }},
    {"FLEETHOST", [](Configuration& c, const char* v, const char*) { return set_fleet_name(c.fleet.host, v); }},
    {"FLEETMEMBER", [](Configuration& c, const char* v, const char*) { return add_fleet_member(c.fleet, v); }},
    {"FLEETQUORUM", [](Configuration& c, const char* v, const char*) { return set_fleet_number(c.fleet.quorum, v); }},
    {"FLEETSHARE", [](Configuration& c, const char* v, const char*) { return set_fleet_share(c.fleet, v); }},
    {"FLEETRATE", [](Configuration& c, const char* v, const char*) { return set_fleet_number(c.fleet.rate, v); }},
    {"FLEETCAP", [](Configuration& c, const char* v, const char*) { return set_fleet_number(c.fleet.cap, v); }},
    {"FLEETMAXTIME", [](Configuration& c, const char* v, const char*) {
       return set_fleet_number(c.fleet.max_seconds, v);
     }},
    {"FLEETCA", [](Configuration& c, const char* v, const char*) {
       return set_fleet_path(c.fleet, c.fleet.tls_ca, v);
     }},
    {"FLEETCERT", [](Configuration& c, const char* v, const char*) {
       return set_fleet_path(c.fleet, c.fleet.tls_certificate, v);
     }},
    {"FLEETKEY", [](Configuration& c, const char* v, const char*) {
       return set_fleet_path(c.fleet, c.fleet.tls_key, v);
     }},
    {"FLEETTLSNAME", [](Configuration& c, const char* v, const char*) { return set_fleet_tls_name(c.fleet, v); }},
    {"U6", [](Configuration& c, const char* v, const char*) { return set_ipv6_unit(c, v); }},
    {"METRICS", [](Configuration& c, const char* v, const char*) { return set_metrics(c, v); }},
};

// A keyword longer than two letters is a whole word: "FLEET" never takes a
// "FLEETHOST" line, and the letters after a short keyword stay its value as
// ever ("Igateway").
bool matches_long_keyword(const char* line, const char* keyword) {
  size_t i = 0;
  for (; keyword[i] != '\0'; ++i)
    if (upper(line[i]) != keyword[i]) return false;
  return line[i] == '\0' || line[i] == ' ' || line[i] == '\t';
}

// line is trimmed and not empty. A one-letter keyword is matched on the first
// character alone; unknown directives, and a lone letter, are skipped. The
// keyword read (none for an unknown one) and the value are left in reading.
Problem apply_directive(Configuration& config, const char* line, LineReading& reading,
                        char (&value_text)[kLineBufferSize]) {
  for (const Directive& d : kDirectives) {
    const size_t keyword_length = std::strlen(d.keyword);
    if (keyword_length > 2) {
      if (!matches_long_keyword(line, d.keyword)) continue;
      reading.keyword = d.keyword;
      reading.value = text_ltrim(value_text, line + keyword_length);
      return d.apply(config, reading.value, line);
    }
    const bool two_letters = d.keyword[1] != '\0';
    if (upper(line[0]) != d.keyword[0] || (two_letters && upper(line[1]) != d.keyword[1])) continue;
    reading.keyword = d.keyword;
    reading.value = text_ltrim(value_text, line + (two_letters ? 2 : 1));
    return d.apply(config, reading.value, line);
  }
  return kUnknownDirective;
}

// Administrators link configurations, so a link is followed; but what it
// names must be a regular file: a FIFO would stop the loop in open() or
// fgets() for good.
OpenedStream open_configuration(const char* path) {
  return open_regular_stream(path, O_RDONLY, "r", Links::followed);
}

// Reads every line into config and hands seen() each line taken as a
// directive and each line cut short; the load and check-config share this
// reading.
template <class Seen>
void read_configuration(Configuration& config, std::FILE* file, Seen&& seen) {
  char line[kLineBufferSize];
  char as_read[kLineBufferSize];
  char value[kLineBufferSize];
  int next_line_number = 1;
  // A line longer than the buffer arrives in pieces, each handled as a line.
  // Lines are numbered by the newlines read, which a NUL byte hides from the
  // text operations: the bytes a read took come from the stream's position.
  for (long before = std::ftell(file); std::fgets(line, sizeof line, file) != nullptr;) {
    LineReading reading;
    reading.line_number = next_line_number;
    reading.as_read = as_read;
    reading.line = line;
    const long after = std::ftell(file);
    const int text_length = text_len(line);
    const int read_length = before >= 0 && after > before && after - before < kLineBufferSize
                                ? static_cast<int>(after - before)
                                : text_length;
    before = after;
    reading.nul = text_length < read_length;
    text_copy(as_read, line);
    if (read_length > 0 && line[read_length - 1] == '\n') {
      ++next_line_number;
    } else if (read_length == kLineBufferSize - 1) {
      const int next = std::fgetc(file);
      if (next != EOF) {
        std::ungetc(next, file);
        reading.cut_short = true;
      }
    }
    text_trim(line, line);  // the newline still ends it, so only the leading blanks go
    const int length = text_len(line);
    if (line[0] != '#' && length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    if (line[0] != '#') text_trim(line, line);
    if (line[0] == '#' || line[0] == '\0') {
      if (reading.cut_short || reading.nul)
        seen(LineReading{reading.line_number, as_read, "", nullptr, "", reading.cut_short ? kLongLine : nullptr,
                         reading.cut_short, reading.nul});
      continue;
    }
    reading.problem = apply_directive(config, line, reading, value);
    seen(reading);
  }
  never_block_fleet(config);
  merge_never_block(config);
  config.never_block6_count = sort_prefixes(config.never_block6.data(), config.never_block6_count);
}

}  // namespace

bool load_configuration(Configuration& config, const char* path, int* open_error) {
  // Read into a configuration of its own and taken only whole: a file that
  // cannot be opened or read to its end leaves the running tables as they
  // are, never half replaced and never emptied.
  const OpenedStream opened = open_configuration(path);
  if (open_error != nullptr) *open_error = opened.error;
  if (!opened) return false;
  const auto fresh = std::make_unique<Configuration>();
  std::FILE* file = opened.file.get();
  errno = 0;
  read_configuration(*fresh, file, [](const LineReading&) {});
  if (std::ferror(file)) {
    if (open_error != nullptr) *open_error = errno != 0 ? errno : EIO;
    return false;
  }
  fresh->port_policy = PortPolicy::of(*fresh);
  config = std::move(*fresh);
  return true;
}

bool read_configuration_lines(Configuration& config, const char* path, const LineSeen& seen, std::string& why) {
  config.reset();
  const OpenedStream opened = open_configuration(path);
  if (!opened) {
    why = opened.reason();
    return false;
  }
  read_configuration(config, opened.file.get(), seen);
  config.port_policy = PortPolicy::of(config);
  if (!std::ferror(opened.file.get())) return true;
  why = std::strerror(errno);
  return false;
}

}  // namespace gvk
