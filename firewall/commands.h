#pragma once
// InitFW, RestoreFW, BlockIP and UnBlockIP: the programs through which gravlok
// (and the units) change the packet filter. Each takes its command line and
// returns its exit status: 0 done, 1 the packet filter refused or the
// blacklist could not be read, 2 a refused command line (nothing changed).
#include <string>

namespace gvk::firewall {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// gravlok may run a command with its standard descriptors closed: each closed
// one is pointed at /dev/null, so that no socket or file takes its number and
// receives what is written there.
void open_standard_descriptors();

// Resets the table to its start-up state and loads every block of the
// blacklist into the set, in one transaction.
int init_fw(int argc, const char* const* argv, const std::string& blacklist_path);
// Makes what is missing of the table and adds every block of the blacklist to
// the set; removes nothing (for after the host's own ruleset was reloaded).
int restore_fw(int argc, const char* const* argv, const std::string& blacklist_path);
// Adds the one address to the set, or gives it a full timeout again; makes
// what is missing of the table first.
int block_ip(int argc, const char* const* argv);
// Removes the one address from the set; an absent address or set is no error.
int unblock_ip(int argc, const char* const* argv);

}  // namespace gvk::firewall
