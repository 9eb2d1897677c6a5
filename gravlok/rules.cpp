#include "gravlok/rules.h"

#include "common/text.h"

namespace gvk {

namespace {

constexpr int kHighPortFloor = 1024;  // ports above it are high; 1024 itself is not

// Ports come from decoded headers and so lie in 0..65535; anything else is
// treated as unmarked rather than read outside the table.
bool port_marked(const std::array<char, kPortCount>& table, int port) {
  return port >= 0 && port < kPortCount && table[static_cast<size_t>(port)] == 'Y';
}

bool has_allowed_port(const Configuration& config, int port) {
  for (int i = 0; i < config.allowed_port_host_count; ++i)
    if (config.allowed_port_hosts[i].port == port) return true;
  return false;
}

}  // namespace

bool pattern_matches(const char* pattern, const char* name) {
  if (name[0] == '\0') return false;
  return text_find(pattern, name) > 0 || text_equal_nocase(pattern, name) == 1;
}

Rules::Rules(const Configuration& config, Blacklist& blacklist, const HostCache& cache)
    : config_(config), blacklist_(blacklist), cache_(cache) {}

Verdict Rules::check_rules(const Packet& packet) {
  if (is_my_address(packet.destination) != 1) return {};  // not addressed to this host
  if (is_my_address(packet.source) != 0) return {};       // the host's own traffic is never judged
  if (config_.never_blocked(packet.source)) return {};    // "NB": no rule may block it
  Verdict verdict;
  for (const Entry& entry : kChain)
    if ((this->*entry.fires)(packet) && !verdict) verdict = {entry.rule, &packet};
  return verdict;
}

int Rules::is_my_address(Ipv4Address address) const {
  for (int i = 0; i < config_.my_address_count; ++i)
    if (config_.my_address_values[i] == address) return 1;
  if (config_.my_addresses_auto && host_addresses_ != nullptr && host_addresses_->is_own(address)) return 1;
  return 0;
}

bool Rules::blocked_port_fires(const Packet& p) { return port_marked(config_.blocked_dst_ports, p.destination_port); }

// With "RA on", a TCP segment that carries ACK answers a connection of this
// host (a scanner's SYN, FIN, NULL and Xmas probes carry none).
bool Rules::high_port_fires(const Packet& p) {
  if (config_.replies_allowed && (p.tcp_flags & kTcpAck) != 0) return false;
  return p.destination_port > kHighPortFloor && !has_allowed_port(config_, p.destination_port) &&
         !port_marked(config_.trusted_src_ports, p.source_port);
}

// The host-name rules test only a source that is not blocked yet and has a
// cached name; false otherwise.
bool Rules::cached_name_to_judge(char (&name)[kHostNameSize], Ipv4Address source) {
  if (blacklist_.is_blacklisted(source) == 1) return false;
  cache_.cache_lookup_name(name, source);
  return name[0] != '\0';
}

// ICMP other than the error reports, from a name that no "I" pattern allows.
bool Rules::icmp_host_fires(const Packet& p) {
  if (p.icmp_check_flag != 1) return false;
  char name[kHostNameSize];
  if (!cached_name_to_judge(name, p.source)) return false;
  for (int i = 0; i < config_.icmp_host_count; ++i)
    if (pattern_matches(config_.icmp_hosts[i], name)) return false;
  return true;
}

bool Rules::host_patterns_fire(const Packet& p) {
  char name[kHostNameSize];
  if (!cached_name_to_judge(name, p.source)) return false;

  for (int i = 0; i < config_.banned_host_count; ++i)
    if (pattern_matches(config_.banned_hosts[i], name)) return true;

  // Allowed ports: a port named by "AP" lines is open only to the names given for it.
  if (p.destination_port <= 0 || port_marked(config_.trusted_src_ports, p.source_port)) return false;
  if (!has_allowed_port(config_, p.destination_port)) return false;
  for (int i = 0; i < config_.allowed_port_host_count; ++i) {
    const AllowedPortHost& entry = config_.allowed_port_hosts[i];
    if (entry.port == p.destination_port && pattern_matches(entry.pattern, name)) return false;
  }
  return true;
}

}  // namespace gvk
