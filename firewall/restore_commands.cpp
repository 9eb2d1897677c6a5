// InitFW and RestoreFW: the whole table, and every stored block, in one
// transaction built with libnftnl.
#include <vector>

#include "firewall/command_support.h"
#include "firewall/commands.h"
#include "firewall/netfilter_socket.h"
#include "firewall/ruleset.h"
#include "firewall/stored_blocks.h"

namespace gvk::firewall {

namespace {

// The stored blocks as elements; says on standard error what it left out.
std::vector<Element> stored_elements(const char* program, const std::string& path, bool& read) {
  const ReadOutcome outcome = read_stored_blocks(path);
  read = outcome.ok;
  if (!outcome.ok) {
    std::fprintf(stderr, "%s: no stored block restored: %s\n", program, outcome.error.c_str());
    return {};
  }
  if (outcome.stored.damaged > 0)
    std::fprintf(stderr, "%s: %zu damaged records of %s left out\n", program, outcome.stored.damaged, path.c_str());
  if (outcome.stored.truncated)
    std::fprintf(stderr, "%s: only the first %zu records of %s read\n", program, kMaxStoredRecords, path.c_str());
  std::vector<Element> elements;
  elements.reserve(outcome.stored.blocks.size());
  for (const StoredBlock& block : outcome.stored.blocks)
    elements.push_back(restored_element(block.address, block.seconds_left));
  return elements;
}

int restore(const char* program, const std::string& blacklist_path, bool reset) {
  return guarded(program, [&] {
    bool read = false;
    const std::vector<Element> elements = stored_elements(program, blacklist_path, read);
    Batch batch;
    if (reset) batch.delete_table();
    batch.declare_table();
    batch.add_elements(elements);
    NetfilterSocket socket;
    const std::span<const char> bytes = batch.finish();
    const int error = socket.commit({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                    batch.acknowledged_messages());
    if (error != 0) return refused(program, error);
    // The table is in its state; only the restore was refused.
    return read ? kDone : kFailed;
  });
}

}  // namespace

int init_fw(int argc, const char* const*, const std::string& blacklist_path) {
  if (argc != 1) return usage("InitFW");
  return restore("InitFW", blacklist_path, true);
}

int restore_fw(int argc, const char* const*, const std::string& blacklist_path) {
  if (argc != 1) return usage("RestoreFW");
  return restore("RestoreFW", blacklist_path, false);
}

}  // namespace gvk::firewall
