// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/configuration_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "common/text.h"
#include "gravlok/configuration.h"
#include "gravlok/fleet_link.h"
#include "gravlok/fleet_tls.h"

namespace gvk {

namespace {

constexpr int kSshPort = 22;
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kDirectiveList =
    "MA, NB, BP, BR, SP, AP, I, BA, RA, WO, KH, U6, METRICS and the fleet's FLEET, FLEETSENTINEL, FLEETMASTER, FLEETHOST, "
    "FLEETMEMBER, FLEETQUORUM, FLEETSHARE, FLEETRATE, FLEETCAP, FLEETMAXTIME, FLEETCA, FLEETCERT, FLEETKEY and "
    "FLEETTLSNAME";

using Finding = std::pair<ProblemKind, std::string>;

// A Finding holds only the kind and the text; configuration_problems adds the line number and the
// line as read, so the checks below need not carry them.
Finding error(std::string why) { return {ProblemKind::error, std::move(why)}; }
Finding warning(std::string why) { return {ProblemKind::warning, std::move(why)}; }

// Only space and tab count. A carriage return or the bytes of a no-break space therefore stay in
// the value, which is why check_line looks for those two separately.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Plain comparisons take every char value, bytes above 0x7F included, and do not depend on the
// locale; std::isdigit would need a cast to unsigned char first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The result is a view into the same buffer, so it lives no longer than the text passed in. Text
// of blanks alone gives an empty view.
std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// A port number as the daemon reads it: optional sign, digits up to the first
// other character; rest is what follows the digits.
struct PortWord {
  // Test this before in_range: text without digits leaves the magnitude at 0, so it comes back as
  // value 0 with in_range true.
  bool has_digits = false;
  bool in_range = false;
  int value = 0;
  std::string_view rest;
};

// "23 telnet" gives value 23 and rest " telnet"; "-5" gives value -5 and in_range false; "-0" is
// accepted as 0.
PortWord read_port(std::string_view text) {
  PortWord port;
  text = skip_blanks(text);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  long magnitude = 0;
  size_t i = 0;
  // Capping at 1048576 on each step keeps a long run of digits from overflowing while the number
  // stays far outside the ports, so "99999999999" is still out of range. The loop goes on to the
  // last digit, so rest starts after the whole number.
  for (; i < text.size() && is_digit(text[i]); ++i) magnitude = std::min(magnitude * 10 + (text[i] - '0'), 1L << 20);
  port.has_digits = i > 0;
  // A minus sign is tolerated only in front of zero; other negative numbers are out of range
  // whatever their size.
  port.in_range = magnitude < kPortCount && (!negative || magnitude == 0);
  port.value = static_cast<int>(negative ? -magnitude : magnitude);
  port.rest = text.substr(i);
  return port;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// What the whole file says, gathered line by line for the checks that need
// all of it.
struct Tally {
  bool any_directive = false;
  bool auto_addresses = false;
  int my_addresses = 0;  // MA lines with a usable address
  bool watch_only = false;
  bool allowed_auto = false;  // "AP auto": every listening port is allowed
  // Filled by BP and BR. A port is entered even when the rest of its line draws an error or a
  // warning, since the number itself was read.
  std::set<int> blocked_ports;
  // Filled only by AP lines that read cleanly up to their pattern; a port from a faulty AP line
  // still counts as unnamed when the listening ports are compared.
  std::set<int> allowed_ports;
  // Kept with line number and text because the clash with a blocked port can only be told at the
  // end of the file: the BP line may come after the SP line.
  struct Trusted {
    int line_number;
    std::string line;
    int port;
  };
  std::vector<Trusted> trusted;
};

// What follows a port number: nothing, a word (documented as ignored), a
// comment, or something that shows the writer meant more ports than one.
std::optional<Finding> port_tail(std::string_view keyword, int port, std::string_view rest) {
  // The tests below run from the clearest sign of several ports to the vaguest, and the first
  // match decides. For BP, "23,80" is an error, "23-25" an error that suggests BR 23 25, "23 #
  // note" a warning, "23 24" an error, "23 telnet" nothing and "23x" a warning.
  if (rest.empty()) return std::nullopt;
  const std::string number = std::to_string(port);
  const std::string_view after = skip_blanks(rest);
  if (rest.front() == ',' || rest.front() == ';' || rest.front() == '/') {
    if (keyword == "BR")
      return error("the upper port is read up to " + quoted(rest.substr(0, 1)) + " and the rest is ignored: write BR LOWER UPPER");
    return error(std::string(keyword == "SP" ? "trusts" : "marks") + " port " + number +
                 " only: the rest after the number is ignored; write one " +
                 std::string(keyword) + " line per port");
  }
  const std::string range = keyword == "SP" ? std::string() : "BR " + number + " ";
  // A dash counts as a range only with a digit right after it; "23-" and "23-x" fall through to
  // the last warning.
  if (rest.front() == '-' && rest.size() > 1 && is_digit(rest[1])) {
    if (keyword == "SP") return error("trusts port " + number + " only: write one SP line per port");
    return error("marks port " + number + " only: for a range write " + range +
                 std::to_string(read_port(rest.substr(1)).value));
  }
  if (is_blank(rest.front()) && !after.empty() && after.front() == '#')
    return warning("a comment after the value: read as meant here, but after an address or a pattern it "
                   "becomes part of the value; put comments on lines of their own");
  if (is_blank(rest.front()) && !after.empty() && is_digit(after.front())) {
    // Only BP gets the range offered as well: "BP 20 25" may stand for BR 20 25 or for two BP
    // lines, and the text names both.
    const std::string ranged = keyword == "BP" ? range + std::to_string(read_port(after).value) + " for a range, or " : "";
    return error("reads port " + number + " only: the second number is ignored; write " + ranged + "one " +
                 std::string(keyword) + " line per port");
  }
  if (is_blank(rest.front())) return std::nullopt;  // "BP 23 telnet": a word after the number is a note
  return warning("read as port " + number + ": " + quoted(rest) + " after the number is ignored; write " +
                 std::string(keyword) + " " + number);
}

// Called with lower equal to upper for a single port. The zero test comes first and a line gets
// one finding, so the range 0 to 100 is reported for port 0 and not for port 22.
std::optional<Finding> ssh_and_zero(int lower, int upper) {
  if (lower <= 0 && upper >= 0)
    return warning("marks port 0, which every ICMP datagram carries, so every ICMP sender is blocked: remove it "
                   "unless that is meant");
  if (lower <= kSshPort && upper >= kSshPort)
    return warning("marks port 22: every ssh client of this host is blocked, its administrators among them; remove "
                   "it if the host is reached over ssh (or name the administrators' networks with NB)");
  return std::nullopt;
}

// Order matters: missing digits are told before the range, because they read as 0 and would pass
// it, and the port is tallied before its tail is judged so that the later cross-checks know it.
std::optional<Finding> check_blocked_port(std::string_view value, Tally& tally) {
  const PortWord port = read_port(value);
  if (!port.has_digits)
    return error("no port number: reads as port 0, which every ICMP datagram carries, so every ICMP sender is "
                 "blocked; write BP PORT (e.g. BP 23)");
  if (!port.in_range) return error("port outside 0-65535: line skipped");
  tally.blocked_ports.insert(port.value);
  if (auto tail = port_tail("BP", port.value, port.rest)) return tail;
  return ssh_and_zero(port.value, port.value);
}

std::optional<Finding> check_port_range(std::string_view value, Tally& tally) {
  // Only a space separates the bounds, so two ports with just a tab between them end up in the
  // branch below.
  const size_t space = value.find(' ');
  if (space == std::string_view::npos) {
    const size_t dash = value.find('-');
    // "20-25" is cut at the dash and the text suggests BR 20 25. A dash in first place is a sign
    // rather than a separator, hence the test for a position above 0.
    if (dash != std::string_view::npos && dash > 0)
      return error("needs two ports separated by a space: line skipped; write BR " +
                   std::string(value.substr(0, dash)) + " " + std::string(value.substr(dash + 1)));
    return error("needs a lower and an upper port separated by a space (a tab does not separate them): line "
                 "skipped; write BR LOWER UPPER");
  }
  // The upper part may begin with further spaces, as in "20  25"; read_port skips them.
  const PortWord lower = read_port(value.substr(0, space));
  const PortWord upper = read_port(value.substr(space + 1));
  if (!lower.has_digits || !upper.has_digits)
    return error("a bound without a port number reads as port 0: write BR LOWER UPPER with two numbers");
  // Both bounds must have passed this test before the loop below, which then inserts at most one
  // entry for each port that exists.
  if (!lower.in_range || !upper.in_range) return error("port outside 0-65535: line skipped");
  // Equal bounds pass and mark one port. Reversed ones, such as 25 and 20, are answered with the
  // two numbers swapped: BR 20 25.
  if (upper.value < lower.value)
    return error("upper port below lower port: marks no port; write BR " + std::to_string(upper.value) + " " +
                 std::to_string(lower.value));
  // Something glued to the lower number, as in "20x 25", leaves "x" as its rest. The function
  // returns before the ports are tallied.
  if (!skip_blanks(lower.rest).empty())
    return error("the lower port is read up to " + quoted(lower.rest) + ": write BR LOWER UPPER");
  for (int p = lower.value; p <= upper.value; ++p) tally.blocked_ports.insert(p);
  // Only the upper bound can have a tail here, since the rest of the lower one was found blank
  // above.
  if (auto tail = port_tail("BR", upper.value, upper.rest)) return tail;
  return ssh_and_zero(lower.value, upper.value);
}

std::optional<Finding> check_trusted_port(const LineReading& r, std::string_view value, Tally& tally) {
  const PortWord port = read_port(value);
  if (!port.has_digits) return error("no port number: reads as source port 0; write SP PORT (e.g. SP 53)");
  if (!port.in_range) return error("port outside 0-65535: line skipped");
  // The text is left empty because only the raw line as read should be shown later; the callback
  // in configuration_problems fills it in as soon as check_line returns.
  tally.trusted.push_back({r.line_number, "", port.value});
  return port_tail("SP", port.value, port.rest);
}

// "AP PORT PATTERN", split at the last space of the whole line.
std::optional<Finding> check_allowed_port(std::string_view line, Tally& tally) {
  const size_t last_space = line.rfind(' ');
  const std::string_view value = skip_blanks(line.substr(2));
  if (text_equal_nocase("auto", std::string(value).c_str()) == 1) {
    tally.allowed_auto = true;
    return std::nullopt;
  }
  if (last_space == std::string_view::npos)
    return error("needs a port and a pattern separated by a space: line skipped; write AP PORT PATTERN");
  const std::string_view pattern = line.substr(last_space + 1);
  const PortWord port = read_port(line.substr(2, last_space - 2));
  if (skip_blanks(line.substr(2, last_space - 2)).empty()) {
    if (!value.empty() && std::all_of(value.begin(), value.end(), is_digit))
      return error("the pattern is missing: read as the pattern " + quoted(value) +
                   " for port 0, which never takes effect; write AP " + std::string(value) +
                   " PATTERN (\"AP " + std::string(value) + " .\" lets in every sender whose name came from DNS)");
    return error("no port number: reads as port 0, so the line never takes effect; write AP PORT " +
                 std::string(pattern));
  }
  if (!port.has_digits)
    return error("no port number: reads as port 0, so the line never takes effect; write AP PORT " +
                 std::string(pattern));
  if (!port.in_range) return error("port outside 0-65535: line skipped");
  if (port.value == 0) return error("port 0: the line never takes effect; write AP PORT PATTERN");
  const std::string number = std::to_string(port.value);
  const std::string_view between = skip_blanks(port.rest);
  if (!port.rest.empty() && !is_blank(port.rest.front()) && port.rest.front() != '\t')
    return error("names port " + number + " only: " + quoted(port.rest) +
                 " after the number is ignored; write one AP line per port");
  if (between.find('#') != std::string_view::npos)
    return error("the comment after the line is read as its pattern " + quoted(pattern) +
                 ": put comments on lines of their own");
  if (!between.empty())
    return error("only the last word, " + quoted(pattern) + ", is the pattern and " + quoted(between) +
                 " is ignored: write one AP line per pattern (AP " + number + " " + std::string(between) + ")");
  if (pattern.find('\t') != std::string_view::npos)
    return error("the pattern holds a tab and matches no host name: write AP " + number + " PATTERN");
  tally.allowed_ports.insert(port.value);
  if (pattern.empty()) return error("the pattern is missing: write AP " + number + " PATTERN");
  return std::nullopt;
}

std::optional<Finding> check_pattern(const LineReading& r, std::string_view keyword, std::string_view value) {
  const std::string example = keyword == "I" ? "I gateway" : "BA dialup";
  if (value.empty())
    return error("no pattern: an empty pattern matches no host name; write " + std::string(keyword) + " PATTERN (" +
                 example + ")");
  const bool glued = keyword == "I" && is_letter(r.line[1]);
  const size_t blank = value.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    const std::string_view after = skip_blanks(value.substr(blank));
    // The glued case goes first, since advice on several patterns would mislead someone who wrote
    // a whole word and not the directive I.
    if (glued) {
      std::string why = "read as the directive I (the single letter) with the pattern " + quoted(value) +
                        ", which holds a blank and so matches no host name: I names the hosts allowed to send "
                        "ICMP; write I PATTERN (" + example + ")";
      const std::string_view last = value.substr(value.find_last_of(" \t") + 1);
      if (Ipv4Address::parse(last)) why += "; to never block " + std::string(last) + " write NB " + std::string(last);
      return error(why);
    }
    if (!after.empty() && after.front() == '#')
      return error("the comment after the pattern becomes part of it, so it matches no host name: put comments on "
                   "lines of their own; write " + std::string(keyword) + " " + std::string(value.substr(0, blank)));
    return error("a pattern with a blank matches no host name: write one " + std::string(keyword) +
                 " line per pattern");
  }
  if (glued)
    return warning("read as the directive I (the single letter) with the pattern " + quoted(value) +
                   ": write I " + std::string(value) + " if that is meant");
  return std::nullopt;
}

// An IPv6 "MA": an address or a network; the mapped form is the IPv4 address.
std::optional<Finding> check_my_ipv6_address(std::string_view value, Tally& tally) {
  const std::optional<Ipv6Address> whole = Ipv6Address::parse(value);
  // A mapped address stands for an IPv4 one and is counted here, before the prefix parser sees it.
  if (whole && whole->ipv4_mapped()) {
    ++tally.my_addresses;
    return std::nullopt;
  }
  bool host_bits = false;
  // Takes an address as well as a network; host_bits reports that the address part has bits set
  // beyond the prefix length.
  const std::optional<Ipv6Prefix> prefix = parse_ipv6_prefix(value, &host_bits);
  if (!prefix)
    return error("not an IPv6 address or network (MA 2001:db8::1, MA 2001:db8:1:2::/64): matches no datagram");
  // Counted before the warnings below: a line with a warning still names an address, and the count
  // decides whether the file is said to name none.
  ++tally.my_addresses;
  if (whole && whole->is_loopback())
    return warning("::1 is loopback: datagrams over loopback are never judged, so the line judges nothing; remove it");
  if (host_bits)
    return warning("the address has bits beyond the prefix length: the whole network it lies in is meant");
  return std::nullopt;
}

std::optional<Finding> check_ipv6_never_block(std::string_view value) {
  bool host_bits = false;
  const size_t slash = value.find('/');
  // Without a slash the position is npos and substr returns the whole value, so a bare address and
  // the address part of a network take the same path.
  const std::optional<Ipv6Address> whole = Ipv6Address::parse(value.substr(0, slash));
  if (whole && whole->ipv4_mapped()) return std::nullopt;  // the IPv4 network, as the load reads it
  const std::optional<Ipv6Prefix> prefix = parse_ipv6_prefix(value, &host_bits);
  if (!prefix)
    return error("not an IPv6 address or network ADDRESS/n (n 0-128): line skipped; write NB 2001:db8::1 or "
                 "NB 2001:db8::/32");
  if (!host_bits) return std::nullopt;
  // The text is built from the parsed prefix, so it shows what the load will use: 2001:db8::1/32
  // is told as 2001:db8::/32.
  const std::string network = std::string(prefix->network.text().c_str()) + "/" + std::to_string(prefix->length);
  return warning("the address has bits beyond the prefix length: read as " + network +
                 ", the whole network it lies in; write NB " + network);
}

std::optional<Finding> check_ipv6_unit(std::string_view value) {
  // One to three digits without a leading zero, so "64" passes and "064" does not. The limit on
  // the length also keeps atoi below from overflowing.
  const bool digits = !value.empty() && value.size() <= 3 && std::all_of(value.begin(), value.end(), is_digit) &&
                      (value.size() == 1 || value[0] != '0');
  // A value that is not a plain number becomes -1, which lies below the smallest prefix, so one
  // range test covers both kinds of mistake.
  const int length = digits ? std::atoi(std::string(value).c_str()) : -1;
  if (length < BlockKey::kMinIpv6Prefix || length > BlockKey::kMaxIpv6Prefix)
    return error("U6 takes a prefix length from 48 to 128: line skipped; the unit stays /64 (write U6 64)");
  return std::nullopt;
}

std::optional<Finding> check_my_address(std::string_view value, Tally& tally) {
  // Tested before the value is parsed as an address. MA auto is noted apart from the count,
  // because it names no address here yet still satisfies the check for a missing MA line.
  if (text_equal_nocase("auto", std::string(value).c_str()) == 1) {
    tally.auto_addresses = true;
    return std::nullopt;
  }
  if (value.empty())
    return error("no address: matches no datagram; write MA ADDRESS, or MA auto for the addresses of the host's "
                 "interfaces");
  // A colon cannot occur in a dotted address, so it alone sends the value to the IPv6 check.
  if (value.find(':') != std::string_view::npos) return check_my_ipv6_address(value, tally);
  const std::optional<Ipv4Address> address = Ipv4Address::parse(value);
  if (!address) {
    // Both answers are errors; the slash only picks the one that explains that MA does not take a
    // network.
    if (value.find('/') != std::string_view::npos)
      return error("MA takes one address, not a network: matches no datagram; write MA a.b.c.d");
    return error("not an address a.b.c.d (numbers 0-255 without leading zeros): matches no datagram; write it as "
                 "gravlok writes addresses (MA 192.0.2.10), or MA auto");
  }
  if (value.size() > kDottedQuadSize - 1) return std::nullopt;  // cannot be: a canonical address fits
  ++tally.my_addresses;
  if (address->octet(0) == 127)
    return warning("127.0.0.0/8 is loopback: datagrams over loopback are never judged, so the line judges "
                   "nothing; remove it");
  return std::nullopt;
}

std::optional<Finding> check_never_block(std::string_view value) {
  if (text_equal_nocase("auto", std::string(value).c_str()) == 1) return std::nullopt;
  if (value.find(':') != std::string_view::npos) return check_ipv6_never_block(value);
  const size_t slash = value.find('/');
  const std::optional<Ipv4Address> address = Ipv4Address::parse(value.substr(0, slash));
  int length = 32;
  bool usable = address.has_value();
  if (usable && slash != std::string_view::npos) {
    const std::string_view digits = value.substr(slash + 1);
    usable = !digits.empty() && digits.size() <= 2 && std::all_of(digits.begin(), digits.end(), is_digit);
    if (usable) length = std::atoi(std::string(digits).c_str());
    usable = usable && length <= 32;
  }
  if (!usable)
    return error("not an address a.b.c.d or a network a.b.c.d/n (n 0-32, numbers without leading zeros): line "
                 "skipped; write NB 192.0.2.1 or NB 192.0.2.0/24");
  const uint32_t mask = length == 0 ? 0U : ~0U << (32 - length);
  if ((address->host_order() & ~mask) == 0) return std::nullopt;
  const std::string network =
      Ipv4Address::from_host_order(address->host_order() & mask).text().c_str() + std::string("/") +
      std::to_string(length);
  return warning("the address has bits beyond the prefix length: read as " + network +
                 ", the whole network it lies in; write NB " + network + " (or NB " +
                 std::string(value.substr(0, slash)) + " for the one address)");
}

std::optional<Finding> check_on_off(std::string_view keyword, std::string_view value, Tally& tally) {
  const std::string text(value);
  const bool on = text_equal_nocase("on", text.c_str()) == 1;
  if (!on && text_equal_nocase("off", text.c_str()) != 1) {
    // Read as the setting that blocks less: watching, replies spared, no kernel hold.
    if (keyword == "RA")
      return error("RA takes on, off or flows: read as RA on, which blocks less; write RA on, RA off or RA flows");
    const bool safe = keyword != "KH";
    if (keyword == "WO") tally.watch_only = true;
    return error(std::string(keyword) + " takes on or off: read as " + std::string(keyword) +
                 (safe ? " on" : " off") + ", which blocks less; write " + std::string(keyword) + " on or " +
                 std::string(keyword) + " off");
  }
  if (keyword == "WO") tally.watch_only = on;
  return std::nullopt;
}

// The bytes that make a line that looks right read wrong.
std::optional<Finding> hidden_bytes(std::string_view line, int line_number) {
  // The mark hides the directive's first letter, so this has to run before the test for an unknown
  // directive, which would quote a word that looks right on the screen.
  if (line.starts_with(kByteOrderMark))
    return error(std::string(line_number == 1 ? "the file starts" : "the line starts") +
                 " with a byte-order mark (bytes EF BB BF), so the directive is not recognised: save the file "
                 "without it (plain ASCII or UTF-8 without BOM)");
  if (line.find(kNoBreakSpace) != std::string_view::npos)
    return error("holds a no-break space (bytes C2 A0), which gravlok does not read as a blank, so the value is "
                 "misread: write a plain space");
  return std::nullopt;
}

// The line end of a file written on DOS or Windows: the daemon keeps the
// carriage return as the value's last character.
bool ends_in_carriage_return(std::string_view line) { return !line.empty() && line.back() == '\r'; }

// The directives every configuration has always had, and what they have
// always meant; "MA auto" is newer.
bool is_addition_line(const LineReading& r) {
  if (r.keyword == nullptr) return false;
  const std::string_view keyword = r.keyword;
  if (keyword == "MA") return text_equal_nocase("auto", r.value) == 1;
  for (const char* specified : {"BP", "BR", "SP", "I", "BA", "AP"})
    if (keyword == specified) return false;
  return true;
}

std::optional<Finding> check_line(const LineReading& r, Tally& tally) {
  if (r.nul)
    return error("holds a NUL byte, so the daemon reads the line only up to it (" + quoted(r.line) +
                 "): remove it");
  if (r.cut_short)
    return error("longer than 255 characters: the rest is read as a line of its own; keep lines short");
  std::string_view line = r.line;
  if (auto hidden = hidden_bytes(line, r.line_number)) return hidden;
  if (r.keyword == nullptr) {
    const std::string_view word = line.substr(0, line.find_first_of(" \t"));
    return error("unknown directive " + quoted(word) + ": line skipped; the directives are " + kDirectiveList);
  }
  tally.any_directive = true;
  const std::string_view keyword = r.keyword;
  std::string_view value = r.value;
  const bool carriage_return = ends_in_carriage_return(line);
  // Only after a port number is the carriage return harmless: it ends the digits.
  const bool port_directive = keyword == "BP" || keyword == "BR" || keyword == "SP";
  if (carriage_return && !port_directive)
    return error("ends in a carriage return (a DOS line end), which the daemon reads as part of the value: save "
                 "the file with Unix line ends (for instance with dos2unix)");
  if (carriage_return) {
    value.remove_suffix(1);
    value = std::string_view(value.data(), value.find_last_not_of(" \t") + 1);
    line.remove_suffix(1);
  }
  const size_t comment = value.find('#');
  if (!port_directive && keyword != "AP" && comment != std::string_view::npos && comment > 0 &&
      is_blank(value[comment - 1]))
    return error("the comment after the value becomes part of it, so the value is misread: put comments on lines "
                 "of their own; write " + std::string(keyword) + " " +
                 std::string(value.substr(0, value.find_last_not_of(" \t", comment - 1) + 1)));
  std::optional<Finding> found;
  if (keyword == "MA") found = check_my_address(value, tally);
  if (keyword == "NB") found = check_never_block(value);
  if (keyword == "BP") found = check_blocked_port(value, tally);
  if (keyword == "BR") found = check_port_range(value, tally);
  if (keyword == "SP") found = check_trusted_port(r, value, tally);
  if (keyword == "AP") found = check_allowed_port(line, tally);
  if (keyword == "I" || keyword == "BA") found = check_pattern(r, keyword, value);
  if (keyword == "RA" && text_equal_nocase("flows", std::string(value).c_str()) == 1) {
    // "RA on", and what connection tracking places in the answer direction of a flow of the host.
  } else if (keyword == "RA" || keyword == "WO") {
    found = check_on_off(keyword, value, tally);
  }
  if (keyword == "U6") found = check_ipv6_unit(value);
  if (found && found->first == ProblemKind::error) return found;
  // The load's own finding for a line this check passes: an error, since the
  // load finds only what it skips or misreads (a full table, a long value).
  if (!found && r.problem != nullptr) return error(r.problem);
  if (!found && carriage_return)
    return warning("ends in a carriage return (a DOS line end): read as meant after a port number, but not after "
                   "an address or a pattern; save the file with Unix line ends (for instance with dos2unix)");
  return found;
}

// A carriage return stays: shown, it explains a line that looks right.
std::string without_line_end(const char* text) {
  std::string line(text);
  // Takes off one newline at most, and none from a line that has no line end, such as an
  // unfinished last line of a file.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The local address and state fields of one line of /proc/net/{tcp,udp}{,6}:
// "  0: 0100007F:0CEA 00000000:0000 0A ...".
struct SocketLine {
  std::string local;  // hex address
  int port = 0;
  int state = 0;
};

std::optional<SocketLine> parse_socket_line(const std::string& text) {
  std::istringstream words(text);
  std::string slot, local, remote, state;
  // The slot ends in a colon in the table's rows ("0:"), which together with the four required
  // fields rejects text that is not a row.
  if (!(words >> slot >> local >> remote >> state) || slot.empty() || slot.back() != ':') return std::nullopt;
  const size_t colon = local.find(':');
  if (colon == std::string::npos) return std::nullopt;
  SocketLine line;
  line.local = local.substr(0, colon);
  // Port and state are hexadecimal: "0CEA" is port 3306, and the state "0A" is 10.
  line.port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
  line.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
  return line;
}

// The kernel writes each 32-bit word of the address as a number in the
// machine's own byte order: copying the words back gives the bytes.
std::vector<uint8_t> address_bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Eight digits make one word of four bytes: 8 digits give an IPv4 address of 4 bytes, 32 digits
  // an IPv6 address of 16. A remainder shorter than eight digits is dropped, and
  // reachable_over_ipv4 refuses lengths other than 4 and 16.
  for (size_t at = 0; at + 8 <= hex.size(); at += 8) {
    const auto word = static_cast<uint32_t>(std::strtoul(hex.substr(at, 8).c_str(), nullptr, 16));
    uint8_t four[4];
    // On a little-endian machine "0100007F" is the number 0x0100007F, stored as 7F 00 00 01, which
    // is 127.0.0.1.
    std::memcpy(four, &word, 4);
    bytes.insert(bytes.end(), four, four + 4);
  }
  return bytes;
}

// Whether a socket bound to these bytes takes IPv4 datagrams from elsewhere.
bool reachable_over_ipv4(const std::vector<uint8_t>& bytes) {
  if (bytes.size() == 4) return bytes[0] != 127;
  if (bytes.size() != 16) return false;
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return true;  // "::"
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The first twelve bytes mark an IPv4 address in its mapped form, so byte 12 is the first octet
  // of that address and gets the same loopback test as above.
  return std::equal(kMapped, kMapped + 12, bytes.begin()) && bytes[12] != 127;
}

// The kernel's TCP_LISTEN; connections already accepted show other states and are passed over.
constexpr int kTcpListen = 0x0A;
// UDP has no listening state: a socket without a fixed peer shows the kernel's TCP_CLOSE value,
// while a connected one shows the value for established.
constexpr int kUdpUnconnected = 0x07;

}  // namespace

// Warnings alone give false, and so does an empty list.
bool has_errors(const std::vector<ConfigurationProblem>& problems) {
  return std::any_of(problems.begin(), problems.end(),
                     [](const ConfigurationProblem& p) { return p.kind == ProblemKind::error; });
}

// The set merges a service found in both the IPv4 and the IPv6 table into one entry and gives the
// result a fixed order. A table that cannot be opened yields no rows and is passed over without a
// word.
std::vector<ListeningPort> listening_ports(const std::string& proc_net) {
  std::set<ListeningPort> found;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    const bool tcp = table[0] == 't';
    std::ifstream in(proc_net + "/" + table);
    std::string text;
    std::getline(in, text);  // the heading
    while (std::getline(in, text)) {
      const std::optional<SocketLine> line = parse_socket_line(text);
      // Ports at or below the floor are left out, since the callers' warnings concern the
      // high-port rule.
      if (!line || line->port <= kHighPortFloor) continue;
      if (line->state != (tcp ? kTcpListen : kUdpUnconnected)) continue;
      if (reachable_over_ipv4(address_bytes(line->local))) found.insert({tcp, line->port});
    }
  }
  return {found.begin(), found.end()};
}

// For callers that want the problems only: the Configuration is filled during the check and
// dropped on return.
std::vector<ConfigurationProblem> configuration_problems(const char* path) {
  const auto config = std::make_unique<Configuration>();
  return configuration_problems(path, *config);
}

std::vector<ConfigurationProblem> configuration_problems(const char* path, Configuration& config,
                                                         const std::vector<ListeningPort>& listening) {
  std::vector<ConfigurationProblem> problems;
  Tally tally;
  std::string why;
  const bool read = read_configuration_lines(
      config, path,
      [&](const LineReading& r) {
        const std::optional<Finding> found = check_line(r, tally);
        if (!tally.trusted.empty() && tally.trusted.back().line.empty())
          tally.trusted.back().line = without_line_end(r.as_read);
        if (found)
          problems.push_back({r.line_number, without_line_end(r.as_read), found->second, found->first,
                              is_addition_line(r)});
      },
      why);
  if (!read) {
    problems.push_back({0, path, "cannot read: " + why, ProblemKind::error});
    return problems;
  }
  // A source port trusted and the same port blocked: the two directives mixed up.
  for (const Tally::Trusted& t : tally.trusted) {
    if (!tally.blocked_ports.contains(t.port)) continue;
    const std::string port = std::to_string(t.port);
    ConfigurationProblem p{t.line_number, t.line,
                           "trusts datagrams from source port " + port + " while BP or BR blocks every datagram to port " +
                               port + ": SP names the ports that servers this host uses answer from (53, 123, ...); "
                               "remove this line unless this host is a client of port " + port,
                           ProblemKind::warning};
    // In line order among the others.
    const auto at = std::find_if(problems.begin(), problems.end(),
                                 [&](const ConfigurationProblem& q) { return q.line_number > t.line_number; });
    problems.insert(at, std::move(p));
  }
  if (!tally.any_directive) {
    problems.push_back({0, path,
                        "no directive: nothing is judged and nothing blocked; start from the shipped file, or write "
                        "MA auto",
                        ProblemKind::error});
  } else if (!tally.auto_addresses && tally.my_addresses == 0) {
    problems.push_back({0, path,
                        "no MA line names an address of this host, so nothing is judged: write MA auto (the "
                        "addresses of the host's interfaces) or MA ADDRESS",
                        ProblemKind::error});
  }
  for (const ListeningPort& l : listening) {
    if (tally.allowed_ports.contains(l.port)) continue;
    if (tally.allowed_auto && !tally.blocked_ports.contains(l.port)) continue;
    const std::string port = std::to_string(l.port);
    const std::string service = std::string(l.tcp ? "TCP" : "UDP") + " port " + port;
    if (tally.blocked_ports.contains(l.port)) {
      problems.push_back({0, path,
                          "the host listens on " + service + ", which BP or BR marks: every client of it is blocked",
                          ProblemKind::warning});
      continue;
    }
    problems.push_back({0, path,
                        "the host listens on " + service + ", which no AP line names: every client of it is blocked "
                        "by the high-port rule; write AP " + port + " PATTERN (AP " + port +
                        " . lets in every sender whose name came from DNS)",
                        ProblemKind::warning});
  }
  return problems;
}

// The link's TLS: its files checked as the credentials are, and an engine
// or Sentinel beyond loopback reached in the clear named.
template <typename Add>
void fleet_tls_problems(const FleetConfiguration& f, const Add& add) {
  if (!f.tls_wanted()) {
    for (const auto* list : {&f.engines, &f.sentinels})
      for (const std::string& text : *list) {
        const std::optional<fleet::Endpoint> e = fleet::Endpoint::parse(text);
        const std::optional<fleet::Key> k = e ? fleet::Key::from_numeric(e->address) : std::nullopt;
        if (!k || k->overlaps(*fleet::Key::parse("127.0.0.0/8")) || k->overlaps(*fleet::Key::parse("::1"))) continue;
        add(ProblemKind::warning, (list == &f.engines ? "FLEET " : "FLEETSENTINEL ") + text +
                                      " is not on loopback and the link has no TLS: every member's password and "
                                      "block crosses the network in the clear; write FLEETCA FILE (and FLEETCERT, "
                                      "FLEETKEY for a client certificate)");
      }
    return;
  }
  if (f.tls_invalid) return;  // its line is reported where it stands
  if (f.tls_ca.empty())
    add(ProblemKind::error, "FLEETCERT, FLEETKEY or FLEETTLSNAME without FLEETCA: the fleet stays off");
  if (f.tls_certificate.empty() != f.tls_key.empty())
    add(ProblemKind::error, "FLEETCERT and FLEETKEY go together: the fleet stays off");
  bool files_ok = true;
  for (const auto& [what, file] : {std::pair{"FLEETCA", &f.tls_ca}, std::pair{"FLEETCERT", &f.tls_certificate},
                                   std::pair{"FLEETKEY", &f.tls_key}}) {
    if (file->empty()) continue;
    struct stat st {};
    files_ok = false;
    if (lstat(file->c_str(), &st) != 0)
      add(ProblemKind::error, std::string(what) + " " + *file + ": " + std::strerror(errno) + ": the fleet stays off");
    else if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))
      add(ProblemKind::error, std::string(what) + " " + *file + " is not a regular file (a link is refused)");
    else if (st.st_uid != 0 || (st.st_mode & 077) != 0)
      add(ProblemKind::error, std::string(what) + " " + *file +
                                  " must belong to root and be readable by root alone: chown root " + *file +
                                  "; chmod 600 " + *file);
    else
      files_ok = true;
    if (!files_ok) return;
  }
  if (geteuid() == 0 && !f.tls_ca.empty() && f.tls_certificate.empty() == f.tls_key.empty()) {
    std::string why;
    if (!fleet::load_tls(f.tls_ca, f.tls_certificate, f.tls_key, f.tls_name, why))
      add(ProblemKind::error, "the fleet's TLS: " + why + ": the fleet stays off");
  }
}

std::vector<ConfigurationProblem> fleet_problems(const char* path, const Configuration& config,
                                                 const std::string& credentials_path) {
  std::vector<ConfigurationProblem> problems;
  const FleetConfiguration& f = config.fleet;
  const auto add = [&](ProblemKind kind, std::string why) {
    problems.push_back({0, path, std::move(why), kind, true});
  };
  const bool settings = !f.host.empty() || !f.members.empty() || !f.share.empty();
  if (!f.on()) {
    if (settings)
      add(ProblemKind::warning,
          "FLEETHOST, FLEETMEMBER or FLEETSHARE without a FLEET or FLEETSENTINEL line: the fleet is off; write FLEET "
          "ADDRESS:PORT to switch it on");
    return problems;
  }
  if (f.host.empty())
    add(ProblemKind::error,
        "FLEET or FLEETSENTINEL without FLEETHOST: the fleet stays off; write FLEETHOST NAME (the host's engine user)");
  if (!f.engines.empty() && !f.sentinels.empty())
    add(ProblemKind::warning, "both FLEET and FLEETSENTINEL: the Sentinels name the engine and the FLEET lines are not used");
  for (const auto& [name, address] : f.members)
    if (name == f.host)
      add(ProblemKind::warning, "FLEETMEMBER " + name + " names this host (FLEETHOST): list the other members only");
  const size_t others = static_cast<size_t>(std::count_if(
      f.members.begin(), f.members.end(), [&](const auto& m) { return m.first != f.host; }));
  if (static_cast<size_t>(f.quorum) > others)
    add(ProblemKind::warning, "FLEETQUORUM " + std::to_string(f.quorum) + " but only " + std::to_string(others) +
                                  " other members (FLEETMEMBER): no block of the fleet is ever applied here");
  // The file's kind, owner and mode, told without reading it; its one line
  // is read only where the reader may (root), and never shown.
  struct stat st {};
  if (lstat(credentials_path.c_str(), &st) != 0) {
    add(ProblemKind::error, "credentials " + credentials_path + ": " + std::strerror(errno) +
                                ": the link cannot log in; write one line USER PASSWORD there (owner root, mode 0600)");
  } else if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
    add(ProblemKind::error, "credentials " + credentials_path + " is not a regular file (a link is refused)");
  } else if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    add(ProblemKind::error, "credentials " + credentials_path +
                                " must belong to root and be readable by root alone: chown root " + credentials_path +
                                "; chmod 600 " + credentials_path);
  } else if (geteuid() == 0) {
    std::string why;
    if (!fleet::read_credentials(credentials_path, why)) add(ProblemKind::error, "credentials " + why);
  }
  fleet_tls_problems(f, add);
  return problems;
}

WatchDescription describe_watch(const Configuration& config, const HostAddresses* host_addresses) {
  // The set sorts the addresses and keeps one copy of an address that is both named by an MA line
  // and found on an interface.
  std::set<Ipv4Address> watched;
  for (int i = 0; i < config.my_address_count; ++i)
    if (config.my_address_values[i]) watched.insert(*config.my_address_values[i]);
  std::string note;
  if (config.my_addresses_auto) {
    // A null pointer and interfaces that are not yet known are told alike; addresses named by MA
    // lines are listed in both cases.
    if (host_addresses != nullptr && host_addresses->known()) {
      watched.insert(host_addresses->own().begin(), host_addresses->own().end());
      note = " (MA auto: the host's interfaces, followed as they change)";
    } else {
      note = " (MA auto, but the host's interfaces are not known)";
    }
  }
  WatchDescription d;
  for (const Ipv4Address a : watched) d.addresses += (d.addresses.empty() ? "" : " ") + std::string(a.text().c_str());
  // The IPv6 "MA" lines, as the policy holds them (an address as its /128).
  for (int i = 0; i < config.port_policy.own6_count; ++i) {
    const Ipv6Prefix& own = config.port_policy.own6[static_cast<size_t>(i)];
    d.addresses += (d.addresses.empty() ? "" : " ") + std::string(own.network.text().c_str());
    // A single address is held as a /128 and shown without its length, as it would be written on
    // an MA line.
    if (own.length != 128) d.addresses += "/" + std::to_string(own.length);
  }
  // Filled in before the note is appended, so MA auto with unknown interfaces and no other MA line
  // reads as "none" followed by the reason.
  if (d.addresses.empty()) d.addresses = "none: nothing is judged";
  d.addresses += note;
  d.mode = config.watch_only ? "watch only (WO on): verdicts are logged as \"Would block\", nothing is blocked"
                             : "blocking";
  return d;
}

}  // namespace gvk
