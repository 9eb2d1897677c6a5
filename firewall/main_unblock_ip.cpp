// UnBlockIP: see firewall/commands.h.
#include "firewall/commands.h"

// Standard descriptors are opened first; the exit status is unblock_ip's.
int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  return gvk::firewall::unblock_ip(argc, argv);
}
