// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Hands new source addresses to the resolver program, at most once per 120
// seconds of the resolver state file.
#include <chrono>
#include <cstdint>

#include "common/activity_log.h"
#include "common/address.h"
#include "common/layout.h"
#include "gravlok/blacklist.h"
#include "gravlok/command_runner.h"
#include "gravlok/timed_address_file.h"

namespace gvk {

constexpr std::chrono::seconds kResolverWaitTime{120};

class ResolverDispatch {
 public:
  ResolverDispatch(const Layout& layout, CommandRunner& runner, const ActivityLog& log);

  // The resolver command for an address: resolver_program with the address.
  [[nodiscard]] Command resolver_command(Ipv4Address address) const;
  // Records the address for 120 s and starts the command in the background.
  // When every background slot is taken, or the state file holds its most
  // records, nothing is recorded or started, so a later datagram from the
  // address dispatches it again. A state file that cannot be written holds the
  // record in memory.
  void dispatch_resolver(Ipv4Address address, const Command& command);
  int is_in_resolver_state(Ipv4Address address);
  // IPv6: the state records the source's /64, so a source that rotates
  // through its /64 starts one resolver per 120 seconds, not one per
  // address. The resolver gets the address itself (inet_ntop's text).
  void dispatch_resolver6(const Ipv6Address& address);
  int is_in_resolver_state(const Ipv6Address& address);
  static constexpr int kResolverUnit6 = 64;
  // Addresses handed to the resolver within the last 120 seconds.
  size_t state_size() { return file_.records().size(); }
  size_t state6_size() { return file6_.records().size(); }
  void age_resolver_state();
  // Start-up: a state file that cannot be written is told on standard error
  // and in the activity log.
  void check_state_file();

  void set_recheck_interval(RecheckInterval interval) {
    file_.set_recheck_interval(interval);
    file6_.set_recheck_interval(interval);
  }

 private:
  const Layout& layout_;
  CommandRunner& runner_;
  TimedAddressFile file_;
  FileTroubleReport trouble_;
  TimedAddressFile6 file6_;
  FileTroubleReport trouble6_;
  int64_t passes_ = 0;
};

}  // namespace gvk
