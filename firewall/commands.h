// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// InitFW, RestoreFW, CheckFW, BlockIP and UnBlockIP: the programs through
// which gravlok (and the units) change the packet filter. Each takes its
// command line and returns its exit status: 0 done, 1 the packet filter
// refused or the blacklist could not be read, 2 a refused command line
// (nothing changed); CheckFW also 10 and 11, below.
#include <string>

namespace gvk::firewall {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// CheckFW found the table whole but stored blocks missing from the set (or
// with a timeout out of step with their record), and put just those right.
constexpr int kRepaired = 10;
// CheckFW found the table missing or not as made here, and made it again
// with every stored block.
constexpr int kRebuilt = 11;

// gravlok may run a command with its standard descriptors closed: each closed
// one is pointed at /dev/null, so that no socket or file takes its number and
// receives what is written there.
void open_standard_descriptors();

// The daemon's two blacklists: IPv4 blocks, and IPv6 ones (blacklist6).
struct Blacklists {
  std::string ipv4;
  std::string ipv6;
};

// Resets the table to its start-up state and loads every block of both
// blacklists into the sets, in one transaction. "InitFW --no-blocks" leaves
// the sets empty (gravlok only watches: its records are not applied).
int init_fw(int argc, const char* const* argv, const Blacklists& files);
// Brings the table in line with the blacklist, as CheckFW does, for after the
// host's own ruleset was reloaded; 0 whatever it found.
int restore_fw(int argc, const char* const* argv, const Blacklists& files);
// Checks the table against the blacklist and mends what it finds, in one
// transaction: a table missing or not whole (another chain, priority, set,
// rule, a table of the same name made by another program) is made again
// with every stored block (kRebuilt); stored blocks missing from the set, or
// whose element would expire before their record or run past its time
// plus the margin, are added or renewed (kRepaired); else nothing changes
// (kDone). Elements of no stored block are left alone: CheckFW never lifts a
// block, nor brings back one whose record is gone.
int check_fw(int argc, const char* const* argv, const Blacklists& files);
// Adds the one address to the set under the set's timeout; an address
// already there keeps the time it has. Makes what is missing of the table
// first.
int block_ip(int argc, const char* const* argv);
// Removes the one address from the set; an absent address or set is no error.
int unblock_ip(int argc, const char* const* argv);
// The same for one IPv6 key, "ADDR/LEN" as the IPv6 blacklist writes it. The
// set's intervals never overlap: a key already blocked, or inside a key
// blocked, keeps the time that one has; a key around narrower keys in the
// set takes their place.
int block_ip6(int argc, const char* const* argv);
// UnBlockIP6 also takes the key's addresses out of the kernel's short hold.
int unblock_ip6(int argc, const char* const* argv);

}  // namespace gvk::firewall
