#include "gravlok/rules.h"
// STUB
namespace gvk {
Rules::Rules(const Configuration& config, Blacklist& blacklist, const HostCache& cache) : config_(config), blacklist_(blacklist), cache_(cache) {}
void Rules::check_rules(const char*, int, const char*, int, int) {}
int Rules::is_my_address(const char*) const { return 0; }
void Rules::check_blocked_port(const char*, int, const char*, int) {}
void Rules::check_high_port(const char*, int, const char*, int) {}
void Rules::check_icmp_host(const char*, int, const char*, int) {}
void Rules::check_host_patterns(const char*, int, const char*, int) {}
bool pattern_matches(const char*, const char*) { return false; }
}  // namespace gvk
