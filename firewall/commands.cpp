#include "firewall/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "firewall/netfilter_socket.h"
#include "firewall/ruleset.h"
#include "firewall/stored_blocks.h"

namespace gvk::firewall {

namespace {

int usage(const char* line) {
  std::fprintf(stderr, "usage: %s\n", line);
  return kUsage;
}

// 0, or the errno of why the packet filter did not take the transaction.
int commit(Batch& batch) {
  NetfilterSocket socket;
  if (socket.open_error() != 0) return socket.open_error();
  return socket.commit(batch.finish(), batch.acknowledged_messages());
}

int failed(const char* program, int error) {
  std::fprintf(stderr, "%s: nftables: %s\n", program, std::strerror(error));
  return kFailed;
}

// Reads the stored blocks and says on standard error what it left out.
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

std::optional<Ipv4> one_address(int argc, const char* const* argv) {
  if (argc != 2) return std::nullopt;
  return parse_dotted_quad(argv[1]);
}

template <typename Work>
int guarded(const char* program, Work work) {
  try {
    return work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return kFailed;
  }
}

int restore(const char* program, const std::string& blacklist_path, bool reset) {
  return guarded(program, [&] {
    bool read = false;
    const std::vector<Element> elements = stored_elements(program, blacklist_path, read);
    Batch batch;
    if (reset) batch.delete_table();
    batch.declare_table();
    batch.add_elements(elements);
    if (const int error = commit(batch); error != 0) return failed(program, error);
    return read ? kDone : kFailed;
  });
}

}  // namespace

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the one just found closed.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);
  }
}

int init_fw(int argc, const char* const*, const std::string& blacklist_path) {
  if (argc != 1) return usage("InitFW");
  return restore("InitFW", blacklist_path, true);
}

int restore_fw(int argc, const char* const*, const std::string& blacklist_path) {
  if (argc != 1) return usage("RestoreFW");
  return restore("RestoreFW", blacklist_path, false);
}

int block_ip(int argc, const char* const* argv) {
  const std::optional<Ipv4> address = one_address(argc, argv);
  if (!address) return usage("BlockIP ADDRESS (one dotted-quad IPv4 address)");
  return guarded("BlockIP", [&] {
    // Added, removed and added again: an address already present gets a
    // fresh timeout instead of keeping what it had left.
    const Element element{*address};
    Batch batch;
    batch.declare_table();
    batch.add_elements({&element, 1});
    batch.delete_elements({&element, 1});
    batch.add_elements({&element, 1});
    const int error = commit(batch);
    return error == 0 ? kDone : failed("BlockIP", error);
  });
}

int unblock_ip(int argc, const char* const* argv) {
  const std::optional<Ipv4> address = one_address(argc, argv);
  if (!address) return usage("UnBlockIP ADDRESS (one dotted-quad IPv4 address)");
  return guarded("UnBlockIP", [&] {
    // Added first, so that the removal succeeds whether or not it was there.
    const Element element{*address};
    Batch batch;
    batch.add_elements({&element, 1});
    batch.delete_elements({&element, 1});
    const int error = commit(batch);
    // Without the table or its set there is nothing to lift.
    return error == 0 || error == ENOENT ? kDone : failed("UnBlockIP", error);
  });
}

}  // namespace gvk::firewall
