// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// gravlok's table as the kernel holds it, read back (one dump of each kind
// of part, one of the set's elements), and what it takes to bring it in line
// with the stored blocks: nothing, the blocks that are missing or out of
// step, or the whole table again.
#include <cstdint>
#include <span>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "firewall/ruleset.h"
#include "firewall/stored_blocks.h"

namespace gvk::firewall {

class NetfilterSocket;

// How far past its record's time left plus the margin an element may run
// before it is renewed: the record counts whole seconds, and is read a moment
// after the set.
constexpr int32_t kTimeoutSlackSeconds = 30;

struct ChainFound {
  std::string name;
  bool base = false;  // hooked
  uint32_t hook = 0;
  int32_t priority = 0;
  std::string type;
  uint32_t policy = 0;
  bool device = false;  // bound to a device (a netdev or ingress chain)
};

struct SetFound {
  std::string name;
  uint32_t flags = 0;
  uint32_t key_type = 0;
  uint32_t key_length = 0;
  uint64_t timeout_ms = 0;
  bool map = false;          // holds data besides its keys
  bool expressions = false;  // runs expressions on its elements
};

struct ObjectFound {
  std::string name;
  uint32_t type = 0;
};

// An address as the key of TableFound::elements.
uint32_t element_key(const Ipv4& address);

struct TableFound {
  bool present = false;
  uint32_t flags = 0;
  std::vector<ChainFound> chains;
  std::vector<std::vector<std::string>> input_rules;  // the input chain's, each as its expressions
  std::vector<std::vector<std::string>> prerouting_rules;  // the same of the other chains
  std::vector<std::vector<std::string>> forward_rules;
  std::vector<SetFound> sets;
  std::vector<ObjectFound> objects;
  // The set's elements: milliseconds until each expires (UINT64_MAX: never).
  std::unordered_map<uint32_t, uint64_t> elements;
  // The IPv6 set's intervals: each start with its time to expiry, and the
  // ends apart.
  std::map<Ipv6, uint64_t> starts6;
  std::set<Ipv6> ends6;
};

// What is wrong with the table, in a few words; empty when it is exactly the
// table the firewall commands make.
std::string table_fault(const TableFound& table);

struct Repair {
  std::string fault;                 // not empty: the table is made again whole
  std::vector<Element> missing;      // stored blocks to add (all of them when rebuilt)
  std::vector<Element> out_of_step;  // in the set, but expiring before their record or long after it
  std::vector<Element6> missing6;    // the same for the IPv6 set
  std::vector<Element6> out_of_step6;
  [[nodiscard]] bool needed() const {
    return !fault.empty() || !missing.empty() || !out_of_step.empty() || !missing6.empty() || !out_of_step6.empty();
  }
};

// Each stored block should be in the set with its time left (at most a whole
// block) plus the margin. Elements of no stored block are left alone.
// IPv6 blocks the same way: a prefix counts as present when the set holds
// its start and its end.
Repair plan_repair(const TableFound& table, std::span<const StoredBlock> stored,
                   std::span<const StoredBlock6> stored6 = {});

// Reads the table (table, chains, the chains' rules, sets, objects and
// the set's elements) and the generation of the packet filter it was read
// at. 0, or an errno; EINTR when the packet filter changed while it was read.
int read_table(NetfilterSocket& socket, TableFound& table, uint32_t& generation);

}  // namespace gvk::firewall
