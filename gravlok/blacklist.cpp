#include "gravlok/blacklist.h"

#include <cstring>

#include "common/address.h"

namespace gvk {

namespace {

constexpr int kHostNameSize = 64;

// The address of a record read from disk, as a terminated text, if it may go
// into a command.
bool command_address(char (&out)[kDottedQuadSize], const TimedAddress& record) {
  if (!field_holds_dotted_quad(record.address)) return false;
  std::memcpy(out, record.address, sizeof out);
  return true;
}

}  // namespace

Blacklist::Blacklist(const Layout& layout, const ActivityLog& log, CommandRunner& runner, const HostCache& cache)
    : layout_(layout), log_(log), runner_(runner), cache_(cache), file_(layout.blacklist) {}

void Blacklist::start_firewall() {
  runner_.run_and_wait({layout_.init_fw, ""});
  log_.log_activity("Firewall Defaults Initializing...");
  const std::vector<TimedAddress> records = file_.records();
  log_.log_activity_format("Blocking %i stored entries", static_cast<int>(records.size()));
  for (const TimedAddress& record : records) {
    char address[kDottedQuadSize];
    // A damaged record never reaches a command; its text is not logged
    // either, since it may hold anything.
    if (!command_address(address, record)) {
      log_.log_activity("Skipped a damaged blacklist record");
      continue;
    }
    runner_.run_and_wait({layout_.block_ip, address});
    log_.log_activity_format("Blocked %s", address);
  }
}

void Blacklist::block_source(const char* source, int source_port, const char* destination, int destination_port) {
  // The capture only passes dotted quads; anything else is refused before it
  // can become a record, and so a command.
  if (!is_dotted_quad(source) || is_blacklisted(source)) return;
  // The record is in the file before the command starts, so a second rule for
  // the same packet, and every later packet of the source, finds it.
  file_.append(source, kBlockSeconds);
  runner_.run_in_background({layout_.block_ip, source});
  char name[kHostNameSize];
  cache_.cache_lookup_name(name, source);
  log_.log_activity_format("Blocked %s(%i) -> %s(%i)", source, source_port, destination, destination_port);
  if (name[0] != '\0') log_.log_activity_format("        -> %s", name);
}

void Blacklist::age_blacklist() {
  file_.age([this](const TimedAddress& expired) {
    char address[kDottedQuadSize];
    // A damaged record goes like any other, but no UnBlockIP runs for it.
    if (!command_address(address, expired)) {
      log_.log_activity("Removed a damaged blacklist record");
      return;
    }
    runner_.run_in_background({layout_.unblock_ip, address});
    log_.log_activity_format("Unblocked %s", address);
  });
}

int Blacklist::is_blacklisted(const char* address) { return file_.contains(address); }

}  // namespace gvk
