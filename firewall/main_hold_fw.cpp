// HoldFW: see firewall/hold_command.h.
#include <unistd.h>

#include "firewall/commands.h"
#include "firewall/hold_command.h"

int main(int argc, char** argv) {
  gvk::firewall::open_standard_descriptors();
  return gvk::firewall::hold_fw(argc, argv, STDIN_FILENO);
}
