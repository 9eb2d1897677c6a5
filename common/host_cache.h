// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The host-name cache: below the cache root, a file a/b/c per network a.b.c.0/24,
// each an array of 80-byte HostRecords. Records are whole: every transfer is a
// multiple of 80 bytes. Writers hold an advisory lock (flock) on the file.
#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/coarse_clock.h"
#include "common/record_file.h"
#include "common/unique_fd.h"

namespace gvk {

// The one size of a host name wherever one is kept: 63 characters and the NUL.
constexpr int kHostNameSize = 64;

// A cache file's access time tells when a name of it was last looked up, so
// that the refresh daemon can let unused names go. Look-ups set it, at most
// once in this interval (a file whose names are in use costs one metadata
// update an hour, never a write per datagram); the refresh daemon's own reads
// never move it (O_NOATIME).
constexpr std::chrono::seconds kLookupMarkInterval = std::chrono::hours(1);

struct HostRecord {
  char address[kDottedQuadSize];  // DottedQuad, NUL-terminated
  char host_name[kHostNameSize];  // at most 63 characters, NUL-terminated, zero-filled; empty = no name
};
static_assert(sizeof(HostRecord) == 80);
static_assert(std::is_trivially_copyable_v<HostRecord>);

// What one reverse lookup gave: the official host name, an empty name when
// the address has none (the name servers said so), or a failure (no answer in
// time, a server error) after which nothing is known either way.
struct ReverseAnswer {
  std::string name;
  bool failed = false;

  // Implicit, so that a lookup answering plain text (a name, or "" for none)
  // is a ReverseLookup as it stands.
  ReverseAnswer(std::string answered = {}) : name(std::move(answered)) {}  // NOLINT(google-explicit-constructor)
  static ReverseAnswer failure() {
    ReverseAnswer answer;
    answer.failed = true;
    return answer;
  }
};

// One reverse lookup of a dotted quad, or of an IPv6 address's text.
using ReverseLookup = std::function<ReverseAnswer(const char* address)>;

// The system resolver: inet_addr() and gethostbyaddr(); for a text with a
// colon, inet_pton() and gethostbyaddr() of the IPv6 address.
ReverseAnswer system_reverse_lookup(const char* address);
// How gethostbyaddr()'s result and h_errno read: only an address the name
// servers know to have no name (HOST_NOT_FOUND, NO_DATA) is "no name"; every
// other miss (TRY_AGAIN, NO_RECOVERY, NETDB_INTERNAL) is a failure.
ReverseAnswer reverse_answer_of(const hostent* host, int h_error);

// What a lookup into a host name field did.
enum class Resolved {
  name,     // the field holds the name
  no_name,  // the field is empty
  failed,   // the field is as it was
};

// How an attempt to open and lock a cache file ended.
enum class CacheFileOpen {
  opened,
  missing,      // no such file (nor, for O_CREAT, a directory to make it in)
  locked,       // another holds a lock that conflicts (only with LOCK_NB)
  not_regular,  // a link, FIFO, directory or device where a cache file should be
  failed,       // any other error
};

struct LockedCacheFile {
  UniqueFd fd;
  CacheFileOpen result = CacheFileOpen::failed;
};

// Opens the cache file name relative to dir_fd (AT_FDCWD for a path) and
// takes flock(lock_operation) on it, making sure the name still names the
// locked file: every reader and writer of the cache goes through here. The
// file is never reached through a link (O_NOFOLLOW), an open cannot hang on a
// FIFO (O_NONBLOCK), and anything but a regular file is refused before use.
// O_CLOEXEC is added. O_NOATIME in flags is dropped where the file's owner
// differs and the kernel refuses it.
LockedCacheFile open_cache_file_at(int dir_fd, const char* name, int flags, int lock_operation);

// The same for a path; an invalid descriptor for every result but opened.
UniqueFd open_locked_cache_file(const std::string& path, int flags, int lock_operation);

// Opens root/a/b, the directory of the file of the address a.b.c.d, walking
// down from root one component at a time and never through a link. With
// create, missing directories are made (mode 0700); root itself never is.
UniqueFd open_network_directory(const std::string& root, Ipv4Address address, bool create);

// What the IPv6 cache (host_cache6.h) shares with this one: the rules of a
// name field and of the files' look-up marks.
namespace cache_files {
// Copies a name into a kHostNameSize field (see HostRecord).
void store_host_name(char* field, const std::string& name);
// A name with a control character counts as no name at all.
bool printable_name(std::string_view name);
// The clock that file time stamps are taken from.
timespec coarse_wall_time();
bool earlier(const timespec& a, const timespec& b);
// Marks a cache file as looked up now, unless it was within kLookupMarkInterval.
void mark_looked_up(const std::string& path, const struct stat& st);

// Opens root/components..., walking down one component at a time and never
// through a link; with create, missing directories are made (mode 0700).
UniqueFd open_directory_below(const std::string& root, std::span<const std::string> components, bool create);

// What a daemon keeps of one cache file between look-ups: the records as last
// read, the first record of each Key, and the file's identity when read.
template <class Record, class Key>
struct FileView {
  FileIdentity identity;  // of no file (size -1) while the file is missing
  int64_t checked_ns = 0;
  std::vector<Record> records;
  std::unordered_map<Key, size_t> first;  // the key -> its first record
};

// The views a reader keeps, one per cache file (keyed by its network), at
// most kMaxViews of them (a scan of many networks empties them), and the
// view of the last look-up: a datagram looks its source up twice, a flood
// one source many times. A view checked within the recheck interval is
// trusted as it is; any other is brought up to date by read(view, now).
template <class Record, class Key, class Network>
class FileViews {
 public:
  using View = FileView<Record, Key>;
  static constexpr size_t kMaxViews = 128;

  template <class Read>
  const View* current(Network network, int64_t now, int64_t recheck_ns, Read read) {
    const auto fresh = [&](const View& v) { return recheck_ns > 0 && now - v.checked_ns < recheck_ns; };
    if (last_ != nullptr && last_network_ == network && fresh(*last_)) return last_;
    auto found = views_.find(network);
    View* view = found != views_.end() ? &found->second : nullptr;
    if (view == nullptr || !fresh(*view)) {
      if (view == nullptr && views_.size() >= kMaxViews) views_.clear();
      view = &views_[network];
      read(*view, now);
    }
    last_network_ = network;
    return last_ = view;  // nodes stay where they are until the map is cleared
  }
  // The view of a network as last read, without looking at the file.
  [[nodiscard]] const View* held(Network network) const {
    const auto found = views_.find(network);
    return found == views_.end() ? nullptr : &found->second;
  }

 private:
  std::unordered_map<Network, View> views_;
  Network last_network_{};
  View* last_ = nullptr;
};

// Brings view up to date with the file at path, named name in the directory
// that open_directory() opens (never through a link); key_of(record) is the
// record's key, or none for a damaged record or one that is not this file's.
template <class Record, class Key, class OpenDirectory, class KeyOf>
void read_view(FileView<Record, Key>& view, int64_t now, const std::string& path, OpenDirectory open_directory,
               const char* name, KeyOf key_of) {
  view.checked_ns = now;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
    // Missing (never created here), or no cache file at all: not cached.
    view = FileView<Record, Key>{.identity = {}, .checked_ns = now, .records = {}, .first = {}};
    return;
  }
  mark_looked_up(path, named);  // the access time is no part of the identity: the view stays
  if (view.identity == FileIdentity::of(named)) return;

  const timespec before_read = coarse_wall_time();
  // The path's check above may have passed through a link; the read goes
  // down from the root without following one.
  const UniqueFd dir = open_directory();
  LockedCacheFile file;
  if (dir) file = open_cache_file_at(dir.get(), name, O_RDONLY, LOCK_SH | LOCK_NB);
  // A writer holds the file: the view stays as last read (its identity no
  // longer matches the file's, so a later check reads it again).
  if (file.result == CacheFileOpen::locked) return;
  struct stat held {};
  if (!file.fd || ::fstat(file.fd.get(), &held) != 0) {
    view = FileView<Record, Key>{.identity = {}, .checked_ns = now, .records = {}, .first = {}};
    return;
  }
  // The identity is taken before the read: a write after it shows as a change.
  view = FileView<Record, Key>{.identity = FileIdentity::of(held), .checked_ns = now,
                               .records = read_whole_records<Record>(file.fd.get()), .first = {}};
  for (size_t i = 0; i < view.records.size(); ++i)
    if (const std::optional<Key> key = key_of(view.records[i])) view.first.emplace(*key, i);  // the first wins
  // Time stamps move in clock ticks: a rewrite of the same size in the tick
  // the file was read in would leave its identity as it was read. A view
  // taken while the file's time was not yet in the past is not trusted: the
  // next check reads the file again.
  if (!earlier(held.st_mtim, before_read)) view.identity = FileIdentity{};
}
}  // namespace cache_files

class HostCache {
 public:
  HostCache(std::string cache_root, ReverseLookup lookup);

  // Path of the address's cache file.
  [[nodiscard]] std::string cache_file_path(Ipv4Address address) const;
  [[nodiscard]] int cache_has_address(Ipv4Address address) const;
  // out (at least kHostNameSize bytes) gets the cached name, or empty text.
  char* cache_lookup_name(char* out, Ipv4Address address) const;
  // out (a kHostNameSize field) is zero-filled, then gets the resolver's name if any.
  char* resolve_host_name(char* out, Ipv4Address address) const;
  // The same, except that a failed lookup leaves field (a kHostNameSize
  // field) as it was: a name server that does not answer says nothing about
  // the name it once gave.
  Resolved refresh_host_name(char* field, Ipv4Address address) const;
  void cache_insert(Ipv4Address address) const;
  // The cached name as last read into memory, asking the file system nothing:
  // empty when the address's file has not been read lately or names it not.
  // For long answers that must not cost a read per address.
  [[nodiscard]] std::string remembered_name(Ipv4Address address) const;

  [[nodiscard]] const std::string& root() const { return root_; }
  // Within this interval after a check, a look-up trusts the view of a file
  // without asking the file system again (the daemon's hot path). Look-ups
  // never wait for a lock: a file that a writer holds is seen as the view
  // last read (none: not cached) and read again at a later check.
  void set_recheck_interval(RecheckInterval interval) { recheck_ns_ = interval.count(); }

 private:
  // The records of cache files read lately, each with the identity (device,
  // inode, size, modification time) the file had when it was read and an index
  // of the first record of each address. While the file is unchanged a look-up
  // costs one stat() (none within the recheck interval); any write changes the
  // identity and the file is read again. The files on disk stay the truth.
  using FileView = cache_files::FileView<HostRecord, Ipv4Address>;
  [[nodiscard]] std::optional<HostRecord> find(Ipv4Address address) const;
  const FileView* current_view(Ipv4Address address) const;

  std::string root_;
  ReverseLookup lookup_;
  int64_t recheck_ns_ = 0;
  mutable cache_files::FileViews<HostRecord, Ipv4Address, uint32_t> views_;  // key: the /24 network of the file
};

}  // namespace gvk
