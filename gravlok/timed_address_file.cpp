// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "gravlok/timed_address_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "common/address.h"
#include "common/record_file.h"
#include "common/safe_open.h"
#include "common/unique_fd.h"

namespace gvk {

namespace {

template <class Record>
auto address_of(const Record& record) {
  if constexpr (std::is_same_v<Record, TimedAddress>)
    return Ipv4Records::key_of(record);
  else
    return Ipv6Records::key_of(record);
}

template <class Format>
typename Format::Record make_record(typename Format::Key address, std::chrono::seconds time_left) {
  return Format::make(address, static_cast<int32_t>(time_left.count()));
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

TimedAddress Ipv4Records::make(Key key, int32_t seconds_left) {
  TimedAddress record{};
  key.format(record.address);
  record.seconds_left = seconds_left;
  return record;
}

TimedAddress6 Ipv6Records::make(Key key, int32_t seconds_left) {
  TimedAddress6 record{};
  const KeyText text = key.text();  // at most 43 characters: the rest of the field stays zero
  std::memcpy(record.address, text.text, std::strlen(text.text));
  record.seconds_left = seconds_left;
  return record;
}

template <class Format>
struct BasicTimedAddressFile<Format>::Opened {
  UniqueFd fd;
  bool writable = false;
};

template <class Format>
BasicTimedAddressFile<Format>::BasicTimedAddressFile(std::string path, size_t max_records)
    : RecordFileState(std::move(path)), max_records_(max_records) {}

template <class Format>
typename BasicTimedAddressFile<Format>::Opened BasicTimedAddressFile<Format>::open_file() {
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

template <class Format>
int BasicTimedAddressFile<Format>::contains(Key address) {
  refresh();
  return index_.contains(address) ? 1 : 0;
}

template <class Format>
typename BasicTimedAddressFile<Format>::Added BasicTimedAddressFile<Format>::append(Key address, std::chrono::seconds time_left) {
  Opened opened = open_file();
  return add(opened, address, time_left);
}

template <class Format>
typename BasicTimedAddressFile<Format>::Added BasicTimedAddressFile<Format>::append_or_replace(Key address, std::chrono::seconds time_left,
                                                            std::optional<RecordAddress>& lifted) {
  Opened opened = open_file();
  const Added added = add(opened, address, time_left);
  if (added != Added::full) return added;
  lifted = replace(opened, address, time_left);
  if (!lifted) return Added::full;
  return in_file_ == records_.size() ? Added::stored : Added::held;
}

template <class Format>
std::optional<typename BasicTimedAddressFile<Format>::RecordAddress> BasicTimedAddressFile<Format>::replace_least_time_left(
    Key address, std::chrono::seconds time_left) {
  Opened opened = open_file();
  if (opened.fd) sync(opened.fd.get());
  return replace(opened, address, time_left);
}

template <class Format>
typename BasicTimedAddressFile<Format>::Added BasicTimedAddressFile<Format>::add(Opened& opened, Key address, std::chrono::seconds time_left) {
  if (opened.fd) sync(opened.fd.get());
  // Checked again under the write: another writer (an earlier daemon, a tool)
  // may have stored the address since the last look-up.
  if (index_.contains(address)) return Added::stored;
  if (records_.size() >= max_records_) return Added::full;
  records_.push_back(make_record<Format>(address, time_left));
  index_.add(address);
  if (opened.writable) store(opened.fd.get());
  return in_file_ == records_.size() ? Added::stored : Added::held;
}

template <class Format>
std::optional<typename BasicTimedAddressFile<Format>::RecordAddress> BasicTimedAddressFile<Format>::replace(Opened& opened, Key address,
                                                                        std::chrono::seconds time_left) {
  if (records_.empty()) return std::nullopt;
  if (to_replace_.empty()) {
    // The slots with the least time left, found once for many replacements: a
    // partial sort of the whole file costs about a millisecond at the limit.
    auto key = [this](size_t slot) {
      const Record& r = records_[slot];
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
  if (lifted) index_.drop_one(*lifted);
  records_[slot] = make_record<Format>(address, time_left);
  index_.add(address);
  if (slot < in_file_) {
    if (opened.writable && write_record_at(opened.fd.get(), slot, records_[slot]))
      remember_own_write(opened.fd.get());
    else
      in_file_ = slot;  // written again, from here on, by the next write that works
  }
  if (opened.writable) store(opened.fd.get());
  return lifted;
}

template <class Format>
int BasicTimedAddressFile<Format>::remove(Key address) {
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
  index_.drop_all(address);
  to_replace_.clear();
  // The file holds a prefix of the records: from the first slot that changed
  // on, it is written again (and cut to its new length) by the next write.
  in_file_ = std::min(in_file_, first_changed);
  if (opened.writable) store(opened.fd.get());
  return removed;
}

template <class Format>
std::vector<typename Format::Record> BasicTimedAddressFile<Format>::records() {
  refresh();
  return records_;
}

template <class Format>
std::vector<typename BasicTimedAddressFile<Format>::RecordAddress> BasicTimedAddressFile<Format>::addresses() {
  refresh();
  std::vector<RecordAddress> out;
  out.reserve(records_.size());
  for (const Record& record : records_) out.push_back(address_of(record));
  return out;
}

template <class Format>
void BasicTimedAddressFile<Format>::age(const std::function<void(RecordAddress)>& on_expired, int32_t elapsed) {
  Opened opened = open_file();
  if (opened.fd) sync(opened.fd.get());
  if (records_.empty()) return;

  // The pass over the records as they stand in the file: a record removed from
  // slot i gets the last record in its place, which this pass does not visit.
  std::vector<RecordAddress> expired;
  size_t n = records_.size();
  for (size_t i = 0; i < n; ++i) {
    Record& record = records_[i];
    if (record.seconds_left >= elapsed) {
      record.seconds_left -= elapsed;
      continue;
    }
    const RecordAddress address = address_of(record);
    if (address) index_.drop_one(*address);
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

template <class Format>
void BasicTimedAddressFile<Format>::refresh() {
  const int64_t now = coarse_monotonic_ns();
  if (recheck_ns_ > 0 && seen_.size >= 0 && now - checked_ns_ < recheck_ns_) return;
  checked_ns_ = now;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && seen_ == FileIdentity::of(st) && access_ != FileAccess::unusable) return;
  Opened opened = open_file();
  if (opened.fd) sync(opened.fd.get());
}

template <class Format>
void BasicTimedAddressFile<Format>::sync(int fd) {
  const FileIdentity before = seen_;
  remember_identity(fd);  // taken before the read: a write during it shows as a change next time
  if (seen_ == before && seen_.size >= 0) return;
  std::vector<Record> read = read_whole_records<Record>(fd, max_records_);
  if (static_cast<size_t>(seen_.size) / sizeof(Record) > max_records_) notes_.over_limit = true;
  for (const Record& record : read)
    if (!address_of(record)) ++notes_.damaged;
  const size_t in_file = read.size();
  if (in_file_ < records_.size()) {
    // Records the memory holds and the file lacks stay, to be written after
    // what the file holds now.
    std::unordered_set<Key> there;
    for (const Record& record : read)
      if (const RecordAddress address = address_of(record)) there.insert(*address);
    for (const Record& record : records_) {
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

template <class Format>
void BasicTimedAddressFile<Format>::store(int fd) {
  const bool whole = static_cast<size_t>(seen_.size) == records_.size() * sizeof(Record);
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

template <class Format>
void BasicTimedAddressFile<Format>::reindex() {
  const typename KeyIndex<Key>::Entries before = index_.clear();
  for (const Record& record : records_)
    if (const RecordAddress address = address_of(record)) index_.add(*address);
  for (const auto& [address, entry] : before) {
    if (entry.tag != 0) index_.set_tag(address, entry.tag);
    if (entry.began != 0) index_.set_began(address, entry.began);
  }
}

template <class Format>
void BasicTimedAddressFile<Format>::remember_identity(int fd) {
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
template <class Format>
void BasicTimedAddressFile<Format>::remember_own_write(int fd) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {{0, UTIME_OMIT}, now};
  futimens(fd, times);
  remember_identity(fd);
}

template <class Format>
std::optional<typename Format::Key> BasicTimedAddressFile<Format>::network_holding(const Ipv6Address& address) {
  if constexpr (std::is_same_v<Key, BlockKey>) {
    refresh();
    if (last_holding_.generation == index_.generation() && last_holding_.address == address) return last_holding_.key;
    last_holding_ = {index_.generation(), address, std::nullopt};
    for (const uint8_t length : index_.lengths_in_use()) {
      const BlockKey key = BlockKey::ipv6(address, length);
      if (index_.contains(key)) return last_holding_.key = key;
    }
  }
  return std::nullopt;
}

template class BasicTimedAddressFile<Ipv4Records>;
template class BasicTimedAddressFile<Ipv6Records>;

}  // namespace gvk
