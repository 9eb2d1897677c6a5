#pragma once
// Blocking: a rule's verdict becomes a blacklist record and a BlockIP run; the
// once-a-second ageing lifts it through UnBlockIP 7200 passes later.
#include <chrono>

#include "common/activity_log.h"
#include "common/address.h"
#include "common/host_cache.h"
#include "common/layout.h"
#include "gravlok/command_runner.h"
#include "gravlok/timed_address_file.h"

namespace gvk {

constexpr std::chrono::seconds kBlockTime{7200};

class Blacklist {
 public:
  Blacklist(const Layout& layout, const ActivityLog& log, CommandRunner& runner, const HostCache& cache);

  // Start-up: InitFW, then every stored address blocked again in file order,
  // each command waited for.
  void start_firewall();
  void block_source(Ipv4Address source, int source_port, Ipv4Address destination, int destination_port);
  void age_blacklist();
  int is_blacklisted(Ipv4Address address);
  // The administrator's word, through the control channel: the same record
  // and commands as a rule's block or an expiry, logged as the administrator's.
  // False when there was nothing to do (already blocked, not blocked).
  bool block_by_administrator(Ipv4Address address);
  bool unblock_by_administrator(Ipv4Address address);
  std::vector<TimedAddress> records() { return file_.records(); }

  void set_recheck_interval(RecheckInterval interval) { file_.set_recheck_interval(interval); }

 private:
  const Layout& layout_;
  const ActivityLog& log_;
  CommandRunner& runner_;
  const HostCache& cache_;
  TimedAddressFile file_;
};

}  // namespace gvk
