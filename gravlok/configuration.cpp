#include "gravlok/configuration.h"

#include <fcntl.h>

#include <cstdio>

#include "common/text.h"
#include "common/safe_open.h"
#include "common/unique_file.h"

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
}

namespace {

constexpr int kLineBufferSize = 256;         // one fgets() yields at most 255 characters
constexpr int kMaxAddressLength = 15;        // a DottedQuad field holds 15 characters and the NUL
constexpr int kMaxPatternLength = kPatternSize - 1;
constexpr int kLowestPort = 0;
constexpr int kHighestPort = kPortCount - 1;

bool is_port(int32_t port) { return port >= kLowestPort && port <= kHighestPort; }

// A value beyond a table's limit is skipped whole: a cut-short pattern or
// address would match something the administrator never wrote.
void add_my_address(Configuration& config, const char* value) {
  if (config.my_address_count >= kMaxMyAddresses || text_len(value) > kMaxAddressLength) return;
  config.my_address_values[config.my_address_count] = Ipv4Address::parse(value);
  text_copy(config.my_addresses[config.my_address_count++], value);
}

void add_pattern(HostPattern* table, int& count, const char* value) {
  if (count >= kMaxHostPatterns || text_len(value) > kMaxPatternLength) return;
  text_copy(table[count++], value);
}

void mark_port(std::array<char, kPortCount>& table, const char* value) {
  const int32_t port = text_to_int(value);
  if (is_port(port)) table[static_cast<size_t>(port)] = 'Y';
}

// "lower upper", split at the first space. A value without a space, or with a
// bound outside the port range, marks nothing: read literally it would mark
// every port from 0 (port 0 blocks every ICMP sender), which no typo should do.
void mark_port_range(Configuration& config, const char* value) {
  const int space = text_find(" ", value);
  if (space == 0) return;
  char lower_text[kLineBufferSize];
  char upper_text[kLineBufferSize];
  const int32_t lower = text_to_int(text_mid(lower_text, value, 1, space - 1));
  const char* upper_part = text_mid(upper_text, value, space + 1, text_len(value));
  const int32_t upper = text_to_int(text_ltrim(upper_text, upper_part));
  if (!is_port(lower) || !is_port(upper)) return;
  for (int32_t port = lower; port <= upper; ++port) config.blocked_dst_ports[static_cast<size_t>(port)] = 'Y';
}

// "AP port pattern": the pattern is what follows the last space of the whole
// line, the port is read from what lies between the keyword and that space. A
// line without any space has no split point and is skipped. A port outside the
// port range could never equal a destination port, so its entry is not stored.
void add_allowed_port_host(Configuration& config, const char* line) {
  const int space = text_find_last(" ", line);
  if (space == 0 || config.allowed_port_host_count >= kMaxHostPatterns) return;
  char port_text[kLineBufferSize];
  char pattern_text[kLineBufferSize];
  const char* port_part = text_mid(port_text, line, 3, space - 1);
  const int32_t port = text_to_int(text_ltrim(port_text, port_part));
  const char* pattern = text_mid(pattern_text, line, space + 1, text_len(line));
  if (!is_port(port) || text_len(pattern) > kMaxPatternLength) return;
  AllowedPortHost& entry = config.allowed_port_hosts[config.allowed_port_host_count++];
  entry.port = port;
  text_copy(entry.pattern, pattern);
}

int upper(char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// The directives: a keyword of one or two letters (any case) and what it does
// with the value (what follows the keyword, without leading blanks) or the
// whole line. A new directive is one more line here.
struct Directive {
  const char* keyword;
  void (*apply)(Configuration& config, const char* value, const char* line);
};
constexpr Directive kDirectives[] = {
    {"I", [](Configuration& c, const char* v, const char*) { add_pattern(c.icmp_hosts.get(), c.icmp_host_count, v); }},
    {"MA", [](Configuration& c, const char* v, const char*) { add_my_address(c, v); }},
    {"BP", [](Configuration& c, const char* v, const char*) { mark_port(c.blocked_dst_ports, v); }},
    {"BR", [](Configuration& c, const char* v, const char*) { mark_port_range(c, v); }},
    {"BA", [](Configuration& c, const char* v, const char*) {
       add_pattern(c.banned_hosts.get(), c.banned_host_count, v);
     }},
    {"SP", [](Configuration& c, const char* v, const char*) { mark_port(c.trusted_src_ports, v); }},
    {"AP", [](Configuration& c, const char*, const char* line) { add_allowed_port_host(c, line); }},
};

// line is trimmed and not empty. A one-letter keyword is matched on the first
// character alone; unknown directives, and a lone letter, are skipped silently.
void apply_directive(Configuration& config, const char* line) {
  for (const Directive& d : kDirectives) {
    const bool two_letters = d.keyword[1] != '\0';
    if (upper(line[0]) != d.keyword[0] || (two_letters && upper(line[1]) != d.keyword[1])) continue;
    char value_text[kLineBufferSize];
    d.apply(config, text_ltrim(value_text, line + (two_letters ? 2 : 1)), line);
    return;
  }
}

}  // namespace

bool load_configuration(Configuration& config, const char* path, int* open_error) {
  config.reset();
  // Administrators link configurations, so a link is followed; but what it
  // names must be a regular file: a FIFO would stop the loop in open() or
  // fgets() for good.
  const OpenedStream opened = open_regular_stream(path, O_RDONLY, "r", Links::followed);
  if (open_error != nullptr) *open_error = opened.error;
  if (!opened) return false;  // the caller logs it; the reset tables stand
  const UniqueFile& file = opened.file;
  char line[kLineBufferSize];
  // A line longer than the buffer arrives in pieces, each handled as a line.
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    text_trim(line, line);  // the newline still ends it, so only the leading blanks go
    if (line[0] == '#') continue;
    const int length = text_len(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    text_trim(line, line);
    if (line[0] == '\0') continue;
    apply_directive(config, line);
  }
  return true;
}

}  // namespace gvk
