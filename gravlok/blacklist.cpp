#include "gravlok/blacklist.h"

#include "common/address.h"

namespace gvk {

Blacklist::Blacklist(const Layout& layout, const ActivityLog& log, CommandRunner& runner, const HostCache& cache)
    : layout_(layout), log_(log), runner_(runner), cache_(cache), file_(layout.blacklist) {}

void Blacklist::start_firewall() {
  runner_.run_and_wait({layout_.init_fw, ""});
  log_.log_activity("Firewall Defaults Initializing...");
  const std::vector<TimedAddressFile::RecordAddress> addresses = file_.addresses();
  log_.log_activity_format("Blocking %i stored entries", static_cast<int>(addresses.size()));
  for (const TimedAddressFile::RecordAddress& address : addresses) {
    // A damaged record never reaches a command; its text is not logged
    // either, since it may hold anything.
    if (!address) {
      log_.log_activity("Skipped a damaged blacklist record");
      continue;
    }
    const DottedQuad text = address->text();
    runner_.run_and_wait({layout_.block_ip, text.c_str()});
    log_.log_activity_format("Blocked %s", text.c_str());
  }
}

void Blacklist::block_source(Ipv4Address source, int source_port, Ipv4Address destination, int destination_port) {
  if (is_blacklisted(source)) return;
  // The record is in the file before the command starts, so every later
  // packet of the source finds it.
  file_.append(source, kBlockTime);
  const DottedQuad text = source.text();
  runner_.run_in_background({layout_.block_ip, text.c_str()});
  char name[kHostNameSize];
  cache_.cache_lookup_name(name, source);
  log_.log_activity_format("Blocked %s(%i) -> %s(%i)", text.c_str(), source_port, destination.text().c_str(),
                           destination_port);
  if (name[0] != '\0') log_.log_activity_format("        -> %s", name);
}

void Blacklist::age_blacklist() {
  file_.age([this](TimedAddressFile::RecordAddress expired) {
    // A damaged record goes like any other, but no UnBlockIP runs for it.
    if (!expired) {
      log_.log_activity("Removed a damaged blacklist record");
      return;
    }
    const DottedQuad text = expired->text();
    runner_.run_in_background({layout_.unblock_ip, text.c_str()}, CommandKind::unblock);
    log_.log_activity_format("Unblocked %s", text.c_str());
  });
}

bool Blacklist::block_by_administrator(Ipv4Address address) {
  if (is_blacklisted(address)) return false;
  file_.append(address, kBlockTime);
  const DottedQuad text = address.text();
  runner_.run_in_background({layout_.block_ip, text.c_str()});
  log_.log_activity_format("Blocked %s by the administrator", text.c_str());
  return true;
}

bool Blacklist::unblock_by_administrator(Ipv4Address address) {
  // Without its record the address is judged afresh by its next datagram.
  if (file_.remove(address) == 0) return false;
  const DottedQuad text = address.text();
  runner_.run_in_background({layout_.unblock_ip, text.c_str()});
  log_.log_activity_format("Unblocked %s by the administrator", text.c_str());
  return true;
}

int Blacklist::is_blacklisted(Ipv4Address address) { return file_.contains(address); }

}  // namespace gvk
