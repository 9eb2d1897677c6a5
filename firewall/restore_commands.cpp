// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
// InitFW, RestoreFW and CheckFW: the whole table, and the stored blocks, each
// change in one transaction built with libnftnl.
#include <cerrno>
#include <cstring>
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

// The stored blocks of one family's file (the outcome of its reader); says on
// standard error what it left out.
template <typename Outcome>
auto stored_blocks(const char* program, const char* which, const std::string& path, Outcome outcome, bool& read) {
  read = outcome.ok;
  if (!outcome.ok) {
    std::fprintf(stderr, "%s: no stored %sblock restored: %s\n", program, which, outcome.error.c_str());
    return decltype(outcome.stored.blocks){};
  }
  if (outcome.stored.damaged > 0)
    std::fprintf(stderr, "%s: %zu damaged records of %s left out\n", program, outcome.stored.damaged, path.c_str());
  if (outcome.stored.truncated)
    std::fprintf(stderr, "%s: only the first %zu records of %s read\n", program, kMaxStoredRecords, path.c_str());
  return std::move(outcome.stored.blocks);
}

// Both blacklists; read is false when either could not be read (what the
// other holds is restored all the same).
struct Stored {
  std::vector<StoredBlock> blocks;
  std::vector<StoredBlock6> blocks6;
  bool read = false;
};

Stored stored_both(const char* program, const Blacklists& files) {
  Stored stored;
  bool read = false;
  bool read6 = false;
  stored.blocks = stored_blocks(program, "", files.ipv4, read_stored_blocks(files.ipv4), read);
  stored.blocks6 = stored_blocks(program, "IPv6 ", files.ipv6, read_stored_blocks6(files.ipv6), read6);
  stored.read = read && read6;
  return stored;
}

int commit(NetfilterSocket& socket, Batch& batch) {
  const std::span<const char> bytes = batch.finish();
  return socket.commit({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, batch.acknowledged_messages());
}

int init(const Blacklists& files, bool with_blocks) {
  const Stored stored = with_blocks ? stored_both("InitFW", files) : Stored{{}, {}, true};
  const bool read = stored.read;
  std::vector<Element> elements;
  elements.reserve(stored.blocks.size());
  for (const StoredBlock& block : stored.blocks) elements.push_back(restored_element(block.address, block.seconds_left));
  std::vector<Element6> elements6;
  elements6.reserve(stored.blocks6.size());
  for (const StoredBlock6& block : stored.blocks6)
    elements6.push_back(restored_element6(block.prefix, block.seconds_left));
  Batch batch;
  batch.delete_table();
  batch.declare_table();
  batch.add_elements(elements);
  batch.add_elements(elements6);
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
int reconcile(const char* program, const Blacklists& files, Found& found) {
  for (int attempt = 0; attempt < kRepairAttempts; ++attempt) {
    NetfilterSocket socket;
    TableFound table;
    uint32_t generation = 0;
    int error = read_table(socket, table, generation);
    if (error == EINTR) continue;
    if (error != 0) return refused(program, error);

    const Stored stored = stored_both(program, files);
    const bool read = stored.read;
    const Repair repair = plan_repair(table, stored.blocks, stored.blocks6);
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
    batch.add_elements(repair.missing6);
    batch.renew_elements(repair.out_of_step6);
    error = commit(socket, batch);
    // ENOENT: the table went after it was read.
    if (error == ERESTART || (error == ENOENT && repair.fault.empty())) continue;
    if (error != 0) return refused(program, error);

    if (repair.fault.empty()) {
      found = Found::repaired;
      std::printf("%s: %zu stored blocks put back, %zu renewed\n", program,
                  repair.missing.size() + repair.missing6.size(), repair.out_of_step.size() + repair.out_of_step6.size());
    } else {
      found = Found::rebuilt;
      std::printf("%s: table made again (%s), %zu stored blocks put back\n", program, repair.fault.c_str(),
                  repair.missing.size() + repair.missing6.size());
    }
    return read ? kDone : kFailed;
  }
  std::fprintf(stderr, "%s: the packet filter changed each of %d times it was read\n", program, kRepairAttempts);
  return kFailed;
}

}  // namespace

int init_fw(int argc, const char* const* argv, const Blacklists& files) {
  const bool with_blocks = argc == 1;
  if (!with_blocks && (argc != 2 || std::strcmp(argv[1], "--no-blocks") != 0))
    return usage("InitFW [--no-blocks]");
  return guarded("InitFW", [&] { return init(files, with_blocks); });
}

int restore_fw(int argc, const char* const*, const Blacklists& files) {
  if (argc != 1) return usage("RestoreFW");
  return guarded("RestoreFW", [&] {
    Found found = Found::in_place;
    return reconcile("RestoreFW", files, found);
  });
}

int check_fw(int argc, const char* const*, const Blacklists& files) {
  if (argc != 1) return usage("CheckFW");
  return guarded("CheckFW", [&] {
    Found found = Found::in_place;
    const int status = reconcile("CheckFW", files, found);
    if (status != kDone) return status;
    return found == Found::rebuilt ? kRebuilt : found == Found::repaired ? kRepaired : kDone;
  });
}

}  // namespace gvk::firewall
