#pragma once
// A file of TimedAddress records (the blacklist, the resolver state file) with
// an index in memory that mirrors it exactly. Every change is written through
// to the file at once; the index is re-read whenever the file's identity (device,
// inode, size, modification time) differs from what this object last saw, so
// the file stays the only record that counts and a look-up does not grow with
// the file's size.
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/address.h"
#include "common/coarse_clock.h"
#include "common/record_file.h"
#include "gravlok/gravlok.h"

namespace gvk {

class TimedAddressFile {
 public:
  explicit TimedAddressFile(std::string path);

  // The address of a record read from disk; none for a damaged field.
  using RecordAddress = std::optional<Ipv4Address>;

  // 1 when a record holds the address. A damaged record holds none.
  int contains(Ipv4Address address);
  // Appends a record (address, time left in whole seconds), cutting a partial
  // tail first.
  void append(Ipv4Address address, std::chrono::seconds time_left);
  // Removes every record of the address, each as ageing removes one (the last
  // record moves into its slot). Returns the number removed.
  int remove(Ipv4Address address);
  // All records in file order (creating an empty file, mode 0600, if missing).
  std::vector<TimedAddress> records();
  // The address of each record, in file order.
  std::vector<RecordAddress> addresses();
  // One ageing pass: a record with 1 or more seconds loses one; a record at 0 or
  // below is removed (the last record moves into its slot and is not examined
  // again in this pass). The file is written before on_expired is called for
  // each removed record, in the order they were met.
  void age(const std::function<void(RecordAddress)>& on_expired);

  [[nodiscard]] const std::string& path() const { return path_; }
  // Within this interval after a check, look-ups trust the index without
  // asking the file system again (the daemon's hot path). Writes always check.
  void set_recheck_interval(RecheckInterval interval) { recheck_ns_ = interval.count(); }

 private:
  void refresh();  // re-reads the file if it changed behind our back
  void sync(int fd);  // the same, from a descriptor about to be written through
  void reindex();
  void remember_identity(int fd);
  void remember_own_write(int fd);

  std::string path_;
  std::vector<TimedAddress> records_;
  std::unordered_map<Ipv4Address, size_t> index_;  // address -> count of records holding it
  FileIdentity seen_;  // of the file as the index mirrors it
  int64_t recheck_ns_ = 0;
  int64_t checked_ns_ = 0;
};

}  // namespace gvk
