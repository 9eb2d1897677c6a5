#pragma once
// The intrusion rules: pure decisions over the configuration tables, the cached
// host name of the source and the blacklist; a rule that fires blocks the source.
#include "common/host_cache.h"
#include "gravlok/blacklist.h"
#include "gravlok/gravlok.h"

namespace gvk {

class Rules {
 public:
  Rules(const Configuration& config, Blacklist& blacklist, const HostCache& cache);

  void check_rules(const char* source, int source_port, const char* destination, int destination_port,
                   int icmp_check_flag);
  int is_my_address(const char* address) const;
  void check_blocked_port(const char* source, int source_port, const char* destination, int destination_port);
  void check_high_port(const char* source, int source_port, const char* destination, int destination_port);
  void check_icmp_host(const char* source, int source_port, const char* destination, int destination_port);
  void check_host_patterns(const char* source, int source_port, const char* destination, int destination_port);

 private:
  static constexpr int kHostNameSize = 64;
  bool cached_name_to_judge(char (&name)[kHostNameSize], const char* source);

  const Configuration& config_;
  Blacklist& blacklist_;
  const HostCache& cache_;
};

// A host-name pattern matches a name that contains it, letters compared without case.
bool pattern_matches(const char* pattern, const char* name);

}  // namespace gvk
