#include "gravlok/blacklist.h"

#include <algorithm>
#include <cstdio>

#include "common/address.h"

namespace gvk {

namespace {

const char* plural(size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

void FileTroubleReport::at_start_up() {
  if (file_.access() == FileAccess::read_write) return;
  pace_.due(0);
  report(true);
}

void FileTroubleReport::after_pass(int64_t pass) {
  if (file_.access() == FileAccess::read_write || !pace_.due(pass)) return;
  report(false);
}

void FileTroubleReport::report(bool on_stderr) {
  char message[kLineSize];
  std::snprintf(message, sizeof message, "Cannot %s %s: %s; records are kept in memory (%zu not stored)",
                file_.access() == FileAccess::read_only ? "write" : "use", file_.path().c_str(),
                file_.access_problem(), file_.unstored());
  if (on_stderr) std::fprintf(stderr, "gravlok: %s\n", message);
  log_.log_activity(message);
}

Blacklist::Blacklist(const Layout& layout, const ActivityLog& log, CommandRunner& runner, const HostCache& cache)
    : layout_(layout), log_(log), runner_(runner), cache_(cache), file_(layout.blacklist), trouble_(log, file_) {}

void Blacklist::start_firewall() {
  runner_.run_and_wait({layout_.init_fw, ""});
  log_.log_activity("Firewall Defaults Initializing...");
  const std::vector<TimedAddressFile::RecordAddress> addresses = file_.addresses();
  trouble_.at_start_up();
  log_.log_activity_format("Blocking %i stored entries", static_cast<int>(addresses.size()));
  size_t renewed = 0;
  for (const TimedAddressFile::RecordAddress& address : addresses) {
    // A damaged record never reaches a command; its text is not logged
    // either, since it may hold anything.
    if (!address) continue;
    if (renewed == kForegroundRenewals) {
      to_renew_.push_back(*address);
      continue;
    }
    const DottedQuad text = address->text();
    runner_.run_and_wait({layout_.block_ip, text.c_str()});
    log_.log_activity_format("Blocked %s", text.c_str());
    ++renewed;
  }
  if (!to_renew_.empty()) {
    log_.log_activity_format("Renewing %zu more stored entries in the background", to_renew_.size());
    std::reverse(to_renew_.begin(), to_renew_.end());  // taken from the back, in file order
  }
  report_reads();
}

void Blacklist::renew_in_background() {
  if (to_renew_.empty()) return;
  for (size_t handed = 0; handed < kRenewalsPerPass && !to_renew_.empty() && runner_.has_free_slot(); ++handed) {
    const Ipv4Address address = to_renew_.back();
    to_renew_.pop_back();
    // A block lifted meanwhile (expired, or given up at the limit) stays lifted.
    if (!file_.contains(address)) continue;
    runner_.run_in_background({layout_.block_ip, address.text().c_str()}, CommandKind::block);
    ++renewed_in_background_;
  }
  if (to_renew_.empty())
    log_.log_activity_format("Renewed %zu stored entries in the background", renewed_in_background_);
}

// One line for all the damaged records a read met, never one each.
void Blacklist::report_reads() {
  const TimedAddressFile::ReadNotes notes = file_.take_read_notes();
  if (notes.over_limit && over_limit_pace_.due(passes_))
    log_.log_activity_format("Blacklist holds more than %zu records: only the first %zu are kept",
                             file_.max_records(), file_.max_records());
  if (notes.damaged > 0)
    log_.log_activity_format("Skipped %zu damaged blacklist record%s", notes.damaged, plural(notes.damaged));
}

void Blacklist::block_source(Ipv4Address source, int source_port, Ipv4Address destination, int destination_port) {
  if (is_blacklisted(source)) {
    // Its datagrams pass the firewall: its block may never have started.
    runner_.note_offence(source);
    return;
  }
  // The record is in the file (or, when the file cannot take it, in memory)
  // before the command starts, so every later packet of the source finds it.
  std::optional<TimedAddressFile::RecordAddress> lifted;
  file_.append_or_replace(source, kBlockTime, lifted);
  if (lifted) {
    ++lifted_early_;
    if (*lifted) runner_.run_in_background({layout_.unblock_ip, (*lifted)->text().c_str()}, CommandKind::unblock);
  }
  const DottedQuad text = source.text();
  runner_.run_in_background({layout_.block_ip, text.c_str()}, CommandKind::block);
  char name[kHostNameSize];
  cache_.cache_lookup_name(name, source);
  log_.log_activity_format("Blocked %s(%i) -> %s(%i)", text.c_str(), source_port, destination.text().c_str(),
                           destination_port);
  if (name[0] != '\0') log_.log_activity_format("        -> %s", name);
}

void Blacklist::age_blacklist() {
  ++passes_;
  size_t damaged_removed = 0;
  file_.age([&](TimedAddressFile::RecordAddress expired) {
    // A damaged record goes like any other, but no UnBlockIP runs for it.
    if (!expired) {
      ++damaged_removed;
      return;
    }
    const DottedQuad text = expired->text();
    runner_.run_in_background({layout_.unblock_ip, text.c_str()}, CommandKind::unblock);
    log_.log_activity_format("Unblocked %s", text.c_str());
  });
  if (damaged_removed > 0)
    log_.log_activity_format("Removed %zu damaged blacklist record%s", damaged_removed, plural(damaged_removed));
  report_reads();
  renew_in_background();
  trouble_.after_pass(passes_);
  if (lifted_early_ > 0 && full_pace_.due(passes_)) {
    log_.log_activity_format("Blacklist full (%zu records): %lli block%s with the least time left lifted early",
                             file_.max_records(), static_cast<long long>(lifted_early_),
                             plural(static_cast<size_t>(lifted_early_)));
    lifted_early_ = 0;
  }
}

bool Blacklist::block_by_administrator(Ipv4Address address) {
  if (is_blacklisted(address)) return false;
  file_.append(address, kBlockTime);
  const DottedQuad text = address.text();
  runner_.run_in_background({layout_.block_ip, text.c_str()}, CommandKind::block);
  log_.log_activity_format("Blocked %s by the administrator", text.c_str());
  return true;
}

bool Blacklist::unblock_by_administrator(Ipv4Address address) {
  // Without its record the address is judged afresh by its next datagram.
  if (file_.remove(address) == 0) return false;
  const DottedQuad text = address.text();
  runner_.run_in_background({layout_.unblock_ip, text.c_str()}, CommandKind::unblock);
  log_.log_activity_format("Unblocked %s by the administrator", text.c_str());
  return true;
}

int Blacklist::is_blacklisted(Ipv4Address address) { return file_.contains(address); }

}  // namespace gvk
