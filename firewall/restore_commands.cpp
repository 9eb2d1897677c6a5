// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// InitFW, RestoreFW and CheckFW: the whole table, and the stored blocks, each
// change in one transaction built with libnftnl.
#include <cerrno>
#include <vector>

#include "firewall/command_support.h"
#include "firewall/commands.h"
#include "firewall/netfilter_socket.h"
#include "firewall/ruleset.h"
#include "firewall/stored_blocks.h"
#include "firewall/table_state.h"

namespace gvk::firewall {

namespace {

// A repair meets a packet filter that changed after it was read (a reload
// of the host's ruleset, a block of the daemon): it is read again, this
// often at most.
constexpr int kRepairAttempts = 8;

// The stored blocks; says on standard error what it left out.
std::vector<StoredBlock> stored_blocks(const char* program, const std::string& path, bool& read) {
  ReadOutcome outcome = read_stored_blocks(path);
  read = outcome.ok;
  if (!outcome.ok) {
    std::fprintf(stderr, "%s: no stored block restored: %s\n", program, outcome.error.c_str());
    return {};
  }
  if (outcome.stored.damaged > 0)
    std::fprintf(stderr, "%s: %zu damaged records of %s left out\n", program, outcome.stored.damaged, path.c_str());
  if (outcome.stored.truncated)
    std::fprintf(stderr, "%s: only the first %zu records of %s read\n", program, kMaxStoredRecords, path.c_str());
  return std::move(outcome.stored.blocks);
}

int commit(NetfilterSocket& socket, Batch& batch) {
  const std::span<const char> bytes = batch.finish();
  return socket.commit({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, batch.acknowledged_messages());
}

int init(const std::string& blacklist_path) {
  bool read = false;
  const std::vector<StoredBlock> stored = stored_blocks("InitFW", blacklist_path, read);
  std::vector<Element> elements;
  elements.reserve(stored.size());
  for (const StoredBlock& block : stored) elements.push_back(restored_element(block.address, block.seconds_left));
  Batch batch;
  batch.delete_table();
  batch.declare_table();
  batch.add_elements(elements);
  NetfilterSocket socket;
  const int error = commit(socket, batch);
  if (error != 0) return refused("InitFW", error);
  // The table is in its state; only the restore was refused.
  return read ? kDone : kFailed;
}

enum class Found { in_place, repaired, rebuilt };

// Brings the table and the set in line with the blacklist. The blacklist is
// read after the table: a block the daemon makes meanwhile is recorded
// before its BlockIP runs, so an element read is never newer than the
// records. A rebuild, which removes what the table held, is bound to the
// generation it was planned at, so it never undoes a change made since.
int reconcile(const char* program, const std::string& blacklist_path, Found& found) {
  for (int attempt = 0; attempt < kRepairAttempts; ++attempt) {
    NetfilterSocket socket;
    TableFound table;
    uint32_t generation = 0;
    int error = read_table(socket, table, generation);
    if (error == EINTR) continue;
    if (error != 0) return refused(program, error);

    bool read = false;
    const std::vector<StoredBlock> stored = stored_blocks(program, blacklist_path, read);
    const Repair repair = plan_repair(table, stored);
    if (!repair.needed()) {
      found = Found::in_place;
      return read ? kDone : kFailed;
    }
    Batch batch = repair.fault.empty() ? Batch() : Batch(generation);
    if (!repair.fault.empty()) {
      batch.delete_table();
      batch.declare_table();
    }
    batch.add_elements(repair.missing);
    batch.renew_elements(repair.out_of_step);
    error = commit(socket, batch);
    // ENOENT: the table went after it was read.
    if (error == ERESTART || (error == ENOENT && repair.fault.empty())) continue;
    if (error != 0) return refused(program, error);

    if (repair.fault.empty()) {
      found = Found::repaired;
      std::printf("%s: %zu stored blocks put back, %zu renewed\n", program, repair.missing.size(),
                  repair.out_of_step.size());
    } else {
      found = Found::rebuilt;
      std::printf("%s: table made again (%s), %zu stored blocks put back\n", program, repair.fault.c_str(),
                  repair.missing.size());
    }
    return read ? kDone : kFailed;
  }
  std::fprintf(stderr, "%s: the packet filter changed each of %d times it was read\n", program, kRepairAttempts);
  return kFailed;
}

}  // namespace

int init_fw(int argc, const char* const*, const std::string& blacklist_path) {
  if (argc != 1) return usage("InitFW");
  return guarded("InitFW", [&] { return init(blacklist_path); });
}

int restore_fw(int argc, const char* const*, const std::string& blacklist_path) {
  if (argc != 1) return usage("RestoreFW");
  return guarded("RestoreFW", [&] {
    Found found = Found::in_place;
    return reconcile("RestoreFW", blacklist_path, found);
  });
}

int check_fw(int argc, const char* const*, const std::string& blacklist_path) {
  if (argc != 1) return usage("CheckFW");
  return guarded("CheckFW", [&] {
    Found found = Found::in_place;
    const int status = reconcile("CheckFW", blacklist_path, found);
    if (status != kDone) return status;
    return found == Found::rebuilt ? kRebuilt : found == Found::repaired ? kRepaired : kDone;
  });
}

}  // namespace gvk::firewall
