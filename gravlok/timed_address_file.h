// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// A file of TimedAddress records (the blacklist, the resolver state file, and
// their IPv6 counterparts with TimedAddress6 records) with
// an index in memory. Every change is written through to the file at once; the
// index is re-read whenever the file's identity (device, inode, size,
// modification time) differs from what this object last saw, so the file stays
// the record that counts and a look-up does not grow with the file's size.
//
// The memory is the record that counts while the file cannot take it: a file
// that can only be read is read (and its records kept and aged in memory), and
// records that could not be written (no space, no permission, a FIFO or a
// directory in the file's place) are held in memory and written out by the
// first later write that succeeds. The file and the memory never hold more
// than a fixed number of records; a longer file is read that far.
#include <sys/types.h>

#include <array>
#include <span>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/coarse_clock.h"
#include "common/record_file.h"
#include "gravlok/gravlok.h"

namespace gvk {

// How the file could be used at its last use: read_only also when it was
// opened for writing but a write failed (no space left).
enum class FileAccess { read_write, read_only, unusable };

// The two kinds of record file: the IPv4 one (a DottedQuad per record, keyed
// by the address) and the IPv6 one (an "ADDR/LEN" per record, keyed by the
// network it names).
struct Ipv4Records {
  using Record = TimedAddress;
  using Key = Ipv4Address;
  static std::optional<Key> key_of(const Record& record) { return Ipv4Address::from_field(record.address); }
  static Record make(Key key, int32_t seconds_left);
};
struct Ipv6Records {
  using Record = TimedAddress6;
  using Key = BlockKey;
  static std::optional<Key> key_of(const Record& record) { return BlockKey::from_ipv6_field(record.address); }
  static Record make(Key key, int32_t seconds_left);
};

// What a report of trouble with a record file needs to know of it.
class RecordFileState {
 public:
  virtual ~RecordFileState() = default;
  [[nodiscard]] const std::string& path() const { return path_; }
  // How the file could be opened at its last use, and why not better.
  [[nodiscard]] FileAccess access() const { return access_; }
  [[nodiscard]] const char* access_problem() const { return access_problem_; }
  // Records held in memory that the file does not hold as they are.
  [[nodiscard]] virtual size_t unstored() const = 0;

 protected:
  explicit RecordFileState(std::string path) : path_(std::move(path)) {}
  std::string path_;
  FileAccess access_ = FileAccess::read_write;
  const char* access_problem_ = "";
};

// The keys the records hold, with a count each and a tag that the owner
// gives a key (0 until it does; gone with the key's last record); for IPv6
// keys also how many keys there are of each prefix length, so that the
// networks that may hold an address are looked up by the few lengths in use,
// not by a scan. The tag shares the count's word: a blacklist of tens of
// thousands of blocks keeps where each came from at no cost of its own.
template <class Key>
class KeyIndex {
 public:
  struct Entry {
    uint32_t count = 0;
    uint32_t tag = 0;
    uint32_t began = 0;  // the owner's second of the epoch the key's block began; 0: not known
  };
  using Entries = std::unordered_map<Key, Entry>;

  void add(const Key& key) {
    if (++counts_[key].count == 1) note_length(key, 1);
  }
  void drop_one(const Key& key) {
    const auto it = counts_.find(key);
    if (it == counts_.end() || --it->second.count != 0) return;
    note_length(key, -1);
    counts_.erase(it);
  }
  void drop_all(const Key& key) {
    if (counts_.erase(key) > 0) note_length(key, -1);
  }
  [[nodiscard]] bool contains(const Key& key) const { return counts_.contains(key); }
  // Tags only a key that records hold.
  void set_tag(const Key& key, uint32_t tag) {
    if (const auto it = counts_.find(key); it != counts_.end()) it->second.tag = tag;
  }
  [[nodiscard]] uint32_t tag(const Key& key) const {
    const auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second.tag;
  }
  void set_began(const Key& key, uint32_t began) {
    if (const auto it = counts_.find(key); it != counts_.end()) it->second.began = began;
  }
  [[nodiscard]] uint32_t began(const Key& key) const {
    const auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second.began;
  }
  // Empties the index; what it held, for the tags of keys that stay.
  Entries clear() {
    Entries old = std::exchange(counts_, {});
    lengths_.fill(0);
    in_use_count_ = 0;
    ++generation_;
    return old;
  }
  // Changes whenever a key comes or goes.
  [[nodiscard]] uint64_t generation() const { return generation_; }
  // The prefix lengths some key has (IPv6 keys only), longest first: a
  // look-up per datagram tries these alone (one, usually), none at all while
  // nothing is blocked.
  [[nodiscard]] std::span<const uint8_t> lengths_in_use() const { return {in_use_.data(), in_use_count_}; }

 private:
  void note_length(const Key& key, int change) {
    ++generation_;
    if constexpr (std::is_same_v<Key, BlockKey>) {
      const auto length = static_cast<size_t>(key.prefix_length());
      const bool was_used = lengths_[length] != 0;
      lengths_[length] += change;
      if (was_used == (lengths_[length] != 0)) return;
      in_use_count_ = 0;
      for (size_t l = lengths_.size(); l-- > 0;)
        if (lengths_[l] != 0) in_use_[in_use_count_++] = static_cast<uint8_t>(l);
    }
  }
  Entries counts_;
  std::array<uint32_t, 129> lengths_{};  // keys per prefix length
  std::array<uint8_t, 129> in_use_{};    // the lengths with keys, longest first
  size_t in_use_count_ = 0;
  uint64_t generation_ = 0;
};

template <class Format>
class BasicTimedAddressFile : public RecordFileState {
 public:
  using Record = typename Format::Record;
  using Key = typename Format::Key;
  // The most records the file and the memory hold: 1.3 MB of file, a few MB of index.
  static constexpr size_t kMaxRecords = 65536;

  explicit BasicTimedAddressFile(std::string path, size_t max_records = kMaxRecords);

  // The address of a record read from disk; none for a damaged field.
  using RecordAddress = std::optional<Key>;

  // What happened to an appended record.
  enum class Added {
    stored,  // in the file (or the address was there already)
    held,    // in memory only, until a later write can store it
    full,    // refused: the file holds its most records
  };

  // 1 when a record holds the address. A damaged record holds none.
  int contains(Key address);
  // IPv6 only: the key of a record whose network holds the address, if any.
  std::optional<Key> network_holding(const Ipv6Address& address);
  // Appends a record (address, time left in whole seconds) unless one holds the
  // address already, cutting a partial tail first.
  Added append(Key address, std::chrono::seconds time_left);
  // At the limit: the record with the least time left (a damaged one first)
  // gives its slot to a new record. Returns the address it held, or nothing
  // when there was no record to replace.
  std::optional<RecordAddress> replace_least_time_left(Key address, std::chrono::seconds time_left);
  // append(), and at the limit replace_least_time_left() in the same opening
  // of the file; lifted gets what that returns.
  Added append_or_replace(Key address, std::chrono::seconds time_left, std::optional<RecordAddress>& lifted);
  // Removes every record of the address, each as ageing removes one (the last
  // record moves into its slot). Returns the number removed.
  int remove(Key address);
  // All records in file order (creating an empty file, mode 0600, if missing).
  std::vector<Record> records();
  // The address of each record, in file order.
  std::vector<RecordAddress> addresses();
  // One ageing pass over elapsed seconds (1 for a pass a second later): a
  // record with at least that many seconds left loses them; one with fewer is
  // removed, as that many one-second passes would have removed it (the last
  // record moves into its slot and is not examined again in this pass). The
  // file is written before on_expired is called for each removed record, in
  // the order they were met.
  void age(const std::function<void(RecordAddress)>& on_expired, int32_t elapsed = 1);

  // The owner's tag of the key (see KeyIndex), 0 when none or no record
  // holds it; kept when the file is read again for a key still there.
  void set_tag(Key address, uint32_t tag) { index_.set_tag(address, tag); }
  [[nodiscard]] uint32_t tag(Key address) const { return index_.tag(address); }
  // When the key's block began (seconds of the epoch), kept as the tag is; 0: not known.
  void set_began(Key address, uint32_t began) { index_.set_began(address, began); }
  [[nodiscard]] uint32_t began(Key address) const { return index_.began(address); }

  [[nodiscard]] size_t size() const { return records_.size(); }
  [[nodiscard]] size_t max_records() const { return max_records_; }
  [[nodiscard]] size_t unstored() const override { return records_.size() - in_file_; }

  // What the reads since the last call found: damaged records (no address),
  // and whether a file held more records than the limit.
  struct ReadNotes {
    size_t damaged = 0;
    bool over_limit = false;
  };
  ReadNotes take_read_notes() { return std::exchange(notes_, ReadNotes{}); }

  // Within this interval after a check, look-ups trust the index without
  // asking the file system again (the daemon's hot path). Writes always check.
  void set_recheck_interval(RecheckInterval interval) { recheck_ns_ = interval.count(); }

 private:
  struct Opened;
  Opened open_file();
  Added add(Opened& opened, Key address, std::chrono::seconds time_left);
  std::optional<RecordAddress> replace(Opened& opened, Key address, std::chrono::seconds time_left);
  void refresh();  // re-reads the file if it changed behind our back
  void sync(int fd);  // the same, from a descriptor about to be written through
  void store(int fd);  // writes what the file lacks
  void reindex();
  void remember_identity(int fd);
  void remember_own_write(int fd);

  size_t max_records_;
  std::vector<Record> records_;
  // The file holds records_[0, in_file_) as they are; the rest waits for a write.
  size_t in_file_ = 0;
  KeyIndex<Key> index_;  // address -> count of records holding it
  // The last answer of network_holding: a datagram asks twice (its dispatch,
  // then the rules), and a flood asks for one source many times.
  struct Holding {
    uint64_t generation = UINT64_MAX;
    Ipv6Address address;
    std::optional<Key> key;
  };
  Holding last_holding_;
  // Slots to give up at the limit, least time left last; empty when stale.
  std::vector<size_t> to_replace_;
  FileIdentity seen_;  // of the file as the index mirrors it
  ReadNotes notes_;
  int64_t recheck_ns_ = 0;
  int64_t checked_ns_ = 0;
};

using TimedAddressFile = BasicTimedAddressFile<Ipv4Records>;
using TimedAddressFile6 = BasicTimedAddressFile<Ipv6Records>;

}  // namespace gvk
