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

void Rules::check_rules(const char* source, int source_port, const char* destination, int destination_port,
                        int icmp_check_flag) {
  if (is_my_address(destination) != 1) return;  // not addressed to this host
  if (is_my_address(source) != 0) return;       // the host's own traffic is never judged
  // Every rule runs even after one has fired; block_source blocks a source once.
  check_blocked_port(source, source_port, destination, destination_port);
  check_high_port(source, source_port, destination, destination_port);
  if (icmp_check_flag == 1) check_icmp_host(source, source_port, destination, destination_port);
  check_host_patterns(source, source_port, destination, destination_port);
}

int Rules::is_my_address(const char* address) const {
  for (int i = 0; i < config_.my_address_count; ++i)
    if (text_equal_nocase(config_.my_addresses[i], address) == 1) return 1;
  return 0;
}

void Rules::check_blocked_port(const char* source, int source_port, const char* destination, int destination_port) {
  if (port_marked(config_.blocked_dst_ports, destination_port))
    blacklist_.block_source(source, source_port, destination, destination_port);
}

void Rules::check_high_port(const char* source, int source_port, const char* destination, int destination_port) {
  if (destination_port > kHighPortFloor && !has_allowed_port(config_, destination_port) &&
      !port_marked(config_.trusted_src_ports, source_port))
    blacklist_.block_source(source, source_port, destination, destination_port);
}

// The host-name rules test only a source that is not blocked yet and has a
// cached name; false otherwise.
bool Rules::cached_name_to_judge(char (&name)[kHostNameSize], const char* source) {
  if (blacklist_.is_blacklisted(source) == 1) return false;
  cache_.cache_lookup_name(name, source);
  return name[0] != '\0';
}

void Rules::check_icmp_host(const char* source, int source_port, const char* destination, int destination_port) {
  char name[kHostNameSize];
  if (!cached_name_to_judge(name, source)) return;
  for (int i = 0; i < config_.icmp_host_count; ++i)
    if (pattern_matches(config_.icmp_hosts[i], name)) return;
  blacklist_.block_source(source, source_port, destination, destination_port);
}

void Rules::check_host_patterns(const char* source, int source_port, const char* destination, int destination_port) {
  char name[kHostNameSize];
  if (!cached_name_to_judge(name, source)) return;

  // Banned names: every matching pattern calls block_source, which acts once.
  for (int i = 0; i < config_.banned_host_count; ++i)
    if (pattern_matches(config_.banned_hosts[i], name))
      blacklist_.block_source(source, source_port, destination, destination_port);

  // Allowed ports: a port named by "AP" lines is open only to the names given for it.
  if (destination_port <= 0 || port_marked(config_.trusted_src_ports, source_port)) return;
  if (!has_allowed_port(config_, destination_port)) return;
  for (int i = 0; i < config_.allowed_port_host_count; ++i) {
    const AllowedPortHost& entry = config_.allowed_port_hosts[i];
    if (entry.port == destination_port && pattern_matches(entry.pattern, name)) return;
  }
  blacklist_.block_source(source, source_port, destination, destination_port);
}

}  // namespace gvk
