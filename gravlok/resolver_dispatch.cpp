// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/resolver_dispatch.h"

#include "common/address.h"

namespace gvk {

ResolverDispatch::ResolverDispatch(const Layout& layout, CommandRunner& runner, const ActivityLog& log)
    : layout_(layout),
      runner_(runner),
      file_(layout.resolver_state),
      trouble_(log, file_),
      file6_(layout.resolver_state6),
      trouble6_(log, file6_) {}

Command ResolverDispatch::resolver_command(Ipv4Address address) const {
  return {layout_.resolver_program, address.text().c_str()};
}

void ResolverDispatch::dispatch_resolver(Ipv4Address address, const Command& command) {
  // Only a canonical address becomes an argument.
  if (!is_dotted_quad(command.argument.c_str())) return;
  // With every slot taken nothing is recorded: the address's next datagram
  // tries again instead of waiting 120 seconds. The record is in the file
  // before the resolver starts.
  if (!runner_.has_free_slot()) return;
  if (file_.append(address, kResolverWaitTime) == TimedAddressFile::Added::full) return;
  runner_.try_run_in_background(command);  // a slot is free, so it starts
}

int ResolverDispatch::is_in_resolver_state(Ipv4Address address) { return file_.contains(address); }

void ResolverDispatch::dispatch_resolver6(const Ipv6Address& address) {
  // Multicast, unspecified and mapped sources are never a peer to name.
  if (address.is_multicast() || address.is_unspecified() || address.ipv4_mapped()) return;
  if (!runner_.has_free_slot()) return;
  if (file6_.append(BlockKey::ipv6(address, kResolverUnit6), kResolverWaitTime) == TimedAddressFile6::Added::full)
    return;
  runner_.try_run_in_background({layout_.resolver_program, address.text().c_str()});
}

int ResolverDispatch::is_in_resolver_state(const Ipv6Address& address) {
  return file6_.contains(BlockKey::ipv6(address, kResolverUnit6));
}

// The same pass as the blacklist's, with nothing to run or log for an expiry.
void ResolverDispatch::age_resolver_state() {
  file_.age([](TimedAddressFile::RecordAddress) {});
  file6_.age([](TimedAddressFile6::RecordAddress) {});
  trouble_.after_pass(++passes_);
  trouble6_.after_pass(passes_);
}

void ResolverDispatch::check_state_file() {
  file_.records();
  trouble_.at_start_up();
  file6_.records();
  trouble6_.at_start_up();
}

}  // namespace gvk
