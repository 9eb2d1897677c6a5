// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/timed_address_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "common/address.h"
#include "common/record_file.h"
#include "common/safe_open.h"
#include "common/unique_fd.h"

namespace gvk {

namespace {

TimedAddressFile::RecordAddress address_of(const TimedAddress& record) {
  return Ipv4Address::from_field(record.address);
}

TimedAddress make_record(Ipv4Address address, std::chrono::seconds time_left) {
  TimedAddress record{};
  address.format(record.address);
  record.seconds_left = static_cast<int32_t>(time_left.count());
  return record;
}

// Refused with these, the file may still be read.
bool may_still_read(int error) { return error == EACCES || error == EROFS || error == EPERM || error == ENOSPC; }

// A link in the file's place is never followed (and so never lets the daemon
// rewrite the file it names), a FIFO there never holds the open, and nothing
// but a regular file is used.
OpenedFile open_records(const std::string& path, int flags) {
  return open_regular_file(path.c_str(), flags, Links::refused, 0600);
}

}  // namespace

struct TimedAddressFile::Opened {
  UniqueFd fd;
  bool writable = false;
};

TimedAddressFile::TimedAddressFile(std::string path, size_t max_records)
    : path_(std::move(path)), max_records_(max_records) {}

TimedAddressFile::Opened TimedAddressFile::open_file() {
  OpenedFile file = open_records(path_, O_RDWR | O_CREAT);
  Opened opened{std::move(file.fd), true};
  if (!opened.fd) {
    // A directory opened for writing says EISDIR; told as what it is.
    access_problem_ = file.error == EISDIR ? open_failure_reason(kNotRegularFile) : file.reason();
    opened.writable = false;
    if (may_still_read(file.error)) {
      OpenedFile read_only = open_records(path_, O_RDONLY);
      opened.fd = std::move(read_only.fd);
      if (!opened.fd && read_only.wrong_kind()) access_problem_ = read_only.reason();
    }
  }
  if (!opened.fd) {
    access_ = FileAccess::unusable;
  } else if (!opened.writable) {
    access_ = FileAccess::read_only;
  } else {
    access_ = FileAccess::read_write;
    access_problem_ = "";
  }
  return opened;
}

int TimedAddressFile::contains(Ipv4Address address) {
  refresh();
  return index_.contains(address) ? 1 : 0;
}

TimedAddressFile::Added TimedAddressFile::append(Ipv4Address address, std::chrono::seconds time_left) {
  Opened opened = open_file();
  return add(opened, address, time_left);
}

TimedAddressFile::Added TimedAddressFile::append_or_replace(Ipv4Address address, std::chrono::seconds time_left,
                                                            std::optional<RecordAddress>& lifted) {
  Opened opened = open_file();
  const Added added = add(opened, address, time_left);
  if (added != Added::full) return added;
  lifted = replace(opened, address, time_left);
  if (!lifted) return Added::full;
  return in_file_ == records_.size() ? Added::stored : Added::held;
}

std::optional<TimedAddressFile::RecordAddress> TimedAddressFile::replace_least_time_left(
    Ipv4Address address, std::chrono::seconds time_left) {
  Opened opened = open_file();
  if (opened.fd) sync(opened.fd.get());
  return replace(opened, address, time_left);
}

TimedAddressFile::Added TimedAddressFile::add(Opened& opened, Ipv4Address address, std::chrono::seconds time_left) {
  if (opened.fd) sync(opened.fd.get());
  // Checked again under the write: another writer (an earlier daemon, a tool)
  // may have stored the address since the last look-up.
  if (index_.contains(address)) return Added::stored;
  if (records_.size() >= max_records_) return Added::full;
  records_.push_back(make_record(address, time_left));
  ++index_[address];
  if (opened.writable) store(opened.fd.get());
  return in_file_ == records_.size() ? Added::stored : Added::held;
}

std::optional<TimedAddressFile::RecordAddress> TimedAddressFile::replace(Opened& opened, Ipv4Address address,
                                                                        std::chrono::seconds time_left) {
  if (records_.empty()) return std::nullopt;
  if (to_replace_.empty()) {
    // The slots with the least time left, found once for many replacements: a
    // partial sort of the whole file costs about a millisecond at the limit.
    auto key = [this](size_t slot) {
      const TimedAddress& r = records_[slot];
      return address_of(r) ? int64_t{r.seconds_left} : INT64_MIN;  // a damaged record goes first
    };
    std::vector<size_t> slots(records_.size());
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = i;
    const size_t take = std::min<size_t>(slots.size(), 1024);
    auto by_time_left = [&](size_t a, size_t b) { return key(a) < key(b) || (key(a) == key(b) && a < b); };
    std::nth_element(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(take - 1), slots.end(), by_time_left);
    slots.resize(take);
    std::sort(slots.begin(), slots.end(), by_time_left);
    to_replace_.assign(slots.rbegin(), slots.rend());
  }
  const size_t slot = to_replace_.back();
  to_replace_.pop_back();

  const RecordAddress lifted = address_of(records_[slot]);
  if (lifted) {
    auto it = index_.find(*lifted);
    if (it != index_.end() && --it->second == 0) index_.erase(it);
  }
  records_[slot] = make_record(address, time_left);
  ++index_[address];
  if (slot < in_file_) {
    if (opened.writable && write_record_at(opened.fd.get(), slot, records_[slot]))
      remember_own_write(opened.fd.get());
    else
      in_file_ = slot;  // written again, from here on, by the next write that works
  }
  if (opened.writable) store(opened.fd.get());
  return lifted;
}

int TimedAddressFile::remove(Ipv4Address address) {
  Opened opened = open_file();
  if (opened.fd) sync(opened.fd.get());
  if (!index_.contains(address)) return 0;
  int removed = 0;
  size_t first_changed = records_.size();
  size_t n = records_.size();
  for (size_t i = 0; i < n;) {
    if (address_of(records_[i]) != address) {
      ++i;
      continue;
    }
    records_[i] = records_[n - 1];  // examined in its new slot, since it may hold the address too
    first_changed = std::min(first_changed, i);
    --n;
    ++removed;
  }
  records_.resize(n);
  index_.erase(address);
  to_replace_.clear();
  // The file holds a prefix of the records: from the first slot that changed
  // on, it is written again (and cut to its new length) by the next write.
  in_file_ = std::min(in_file_, first_changed);
  if (opened.writable) store(opened.fd.get());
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

void TimedAddressFile::age(const std::function<void(RecordAddress)>& on_expired, int32_t elapsed) {
  Opened opened = open_file();
  if (opened.fd) sync(opened.fd.get());
  if (records_.empty()) return;

  // The pass over the records as they stand in the file: a record removed from
  // slot i gets the last record in its place, which this pass does not visit.
  std::vector<RecordAddress> expired;
  size_t n = records_.size();
  for (size_t i = 0; i < n; ++i) {
    TimedAddress& record = records_[i];
    if (record.seconds_left >= elapsed) {
      record.seconds_left -= elapsed;
      continue;
    }
    const RecordAddress address = address_of(record);
    if (address) {
      auto it = index_.find(*address);
      if (it != index_.end() && --it->second == 0) index_.erase(it);
    }
    expired.push_back(address);
    if (i < n - 1) record = records_[n - 1];
    --n;
  }
  records_.resize(n);
  to_replace_.clear();
  in_file_ = 0;  // every record changed: the whole file is written again

  if (opened.writable) store(opened.fd.get());
  opened.fd.reset();
  for (const RecordAddress& address : expired) on_expired(address);
}

void TimedAddressFile::refresh() {
  const int64_t now = coarse_monotonic_ns();
  if (recheck_ns_ > 0 && seen_.size >= 0 && now - checked_ns_ < recheck_ns_) return;
  checked_ns_ = now;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && seen_ == FileIdentity::of(st) && access_ != FileAccess::unusable) return;
  Opened opened = open_file();
  if (opened.fd) sync(opened.fd.get());
}

void TimedAddressFile::sync(int fd) {
  const FileIdentity before = seen_;
  remember_identity(fd);  // taken before the read: a write during it shows as a change next time
  if (seen_ == before && seen_.size >= 0) return;
  std::vector<TimedAddress> read = read_whole_records<TimedAddress>(fd, max_records_);
  if (static_cast<size_t>(seen_.size) / sizeof(TimedAddress) > max_records_) notes_.over_limit = true;
  for (const TimedAddress& record : read)
    if (!address_of(record)) ++notes_.damaged;
  const size_t in_file = read.size();
  if (in_file_ < records_.size()) {
    // Records the memory holds and the file lacks stay, to be written after
    // what the file holds now.
    std::unordered_set<Ipv4Address> there;
    for (const TimedAddress& record : read)
      if (const RecordAddress address = address_of(record)) there.insert(*address);
    for (const TimedAddress& record : records_) {
      const RecordAddress address = address_of(record);
      if (read.size() >= max_records_) break;
      if (address && there.insert(*address).second) read.push_back(record);
    }
  }
  records_ = std::move(read);
  in_file_ = in_file;
  to_replace_.clear();
  reindex();
}

void TimedAddressFile::store(int fd) {
  const bool whole = static_cast<size_t>(seen_.size) == records_.size() * sizeof(TimedAddress);
  if (in_file_ == records_.size() && whole) return;
  errno = 0;
  in_file_ = write_records_from(fd, records_, in_file_);
  if (in_file_ < records_.size()) {
    // Opened for writing but not written: as good as read-only until a write works.
    access_ = FileAccess::read_only;
    access_problem_ = std::strerror(errno != 0 ? errno : EIO);
  }
  remember_own_write(fd);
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
