#include "gravlok/timed_address_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "common/address.h"
#include "common/record_file.h"
#include "common/unique_fd.h"

namespace gvk {

namespace {

UniqueFd open_record_file(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

TimedAddressFile::RecordAddress address_of(const TimedAddress& record) {
  return Ipv4Address::from_field(record.address);
}

}  // namespace

TimedAddressFile::TimedAddressFile(std::string path) : path_(std::move(path)) {}

int TimedAddressFile::contains(Ipv4Address address) {
  refresh();
  return index_.contains(address) ? 1 : 0;
}

void TimedAddressFile::append(Ipv4Address address, std::chrono::seconds time_left) {
  UniqueFd fd = open_record_file(path_);
  sync(fd.get());
  if (!fd) return;  // a file that cannot be created holds nothing
  TimedAddress record{};
  address.format(record.address);
  record.seconds_left = static_cast<int32_t>(time_left.count());
  if (!append_record(fd.get(), record)) {
    seen_ = FileIdentity{};  // whatever reached the file is read back next time
    return;
  }
  records_.push_back(record);
  ++index_[address];
  remember_own_write(fd.get());
}

int TimedAddressFile::remove(Ipv4Address address) {
  UniqueFd fd = open_record_file(path_);
  sync(fd.get());
  if (!fd || !index_.contains(address)) return 0;
  int removed = 0;
  size_t n = records_.size();
  for (size_t i = 0; i < n;) {
    if (address_of(records_[i]) != address) {
      ++i;
      continue;
    }
    records_[i] = records_[n - 1];  // examined in its new slot, since it may hold the address too
    --n;
    ++removed;
  }
  records_.resize(n);
  reindex();
  if (rewrite_records(fd.get(), records_))
    remember_own_write(fd.get());
  else
    seen_ = FileIdentity{};
  return removed;
}

std::vector<TimedAddress> TimedAddressFile::records() {
  refresh();
  return records_;
}

std::vector<TimedAddressFile::RecordAddress> TimedAddressFile::addresses() {
  refresh();
  std::vector<RecordAddress> out;
  out.reserve(records_.size());
  for (const TimedAddress& record : records_) out.push_back(address_of(record));
  return out;
}

void TimedAddressFile::age(const std::function<void(RecordAddress)>& on_expired) {
  UniqueFd fd = open_record_file(path_);
  sync(fd.get());
  if (records_.empty()) return;

  // The pass over the records as they stand in the file: a record removed from
  // slot i gets the last record in its place, which this pass does not visit.
  std::vector<RecordAddress> expired;
  size_t n = records_.size();
  for (size_t i = 0; i < n; ++i) {
    TimedAddress& record = records_[i];
    if (record.seconds_left >= 1) {
      --record.seconds_left;
      continue;
    }
    expired.push_back(address_of(record));
    if (i < n - 1) record = records_[n - 1];
    --n;
  }
  records_.resize(n);
  reindex();

  if (rewrite_records(fd.get(), records_))
    remember_own_write(fd.get());
  else
    seen_ = FileIdentity{};  // a failed write leaves the file's word to the next read
  fd.reset();
  for (const RecordAddress& address : expired) on_expired(address);
}

void TimedAddressFile::refresh() {
  const int64_t now = coarse_monotonic_ns();
  if (recheck_ns_ > 0 && seen_.size >= 0 && now - checked_ns_ < recheck_ns_) return;
  checked_ns_ = now;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && seen_ == FileIdentity::of(st)) return;
  UniqueFd fd = open_record_file(path_);
  sync(fd.get());
}

void TimedAddressFile::sync(int fd) {
  if (fd < 0) {
    records_.clear();
    index_.clear();
    seen_ = FileIdentity{};
    return;
  }
  const FileIdentity before = seen_;
  remember_identity(fd);  // taken before the read: a write during it shows as a change next time
  if (seen_ == before && seen_.size >= 0) return;
  records_ = read_whole_records<TimedAddress>(fd);
  reindex();
}

void TimedAddressFile::reindex() {
  index_.clear();
  for (const TimedAddress& record : records_)
    if (const RecordAddress address = address_of(record)) ++index_[*address];
}

void TimedAddressFile::remember_identity(int fd) {
  checked_ns_ = coarse_monotonic_ns();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    seen_ = FileIdentity{};  // size -1 matches no file
    return;
  }
  seen_ = FileIdentity::of(st);
}

// After a write of our own the file gets a modification time read from the
// fine clock. The kernel stamps writes from a coarse clock (a tick of a few
// milliseconds), so another writer's change, even one of the same size in the
// same tick, gets a time different from ours and is seen by the next look-up.
void TimedAddressFile::remember_own_write(int fd) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {{0, UTIME_OMIT}, now};
  futimens(fd, times);
  remember_identity(fd);
}

}  // namespace gvk
