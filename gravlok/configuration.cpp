#include "gravlok/configuration.h"
// STUB
namespace gvk {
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
bool load_configuration(Configuration& config, const char*) { config.reset(); return false; }
}  // namespace gvk
