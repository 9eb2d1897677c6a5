// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/host_cache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/address.h"
#include "common/record_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace gvk {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr size_t kHostNameMax = sizeof(HostRecord::host_name) - 1;  // 63 characters

// A record read from disk may be damaged: a damaged address field holds no address.
bool record_holds(const HostRecord& record, Ipv4Address address) {
  return Ipv4Address::from_field(record.address) == address;
}

// The first record of the address; readers use the first one that matches.
std::optional<HostRecord> find_record(int fd, Ipv4Address address) {
  for (const HostRecord& record : read_whole_records<HostRecord>(fd))
    if (record_holds(record, address)) return record;
  return std::nullopt;
}

}  // namespace

namespace cache_files {

// Copies a name into a 64-byte field: at most 63 characters, NUL-terminated,
// zero-filled after the name. A longer name keeps its first 63 characters:
// its address is then cached, rather than handed to the resolver again and
// again, and the leading labels still serve host rules.
void store_host_name(char* field, const std::string& name) {
  std::memset(field, 0, kHostNameSize);
  std::memcpy(field, name.data(), std::min(name.size(), kHostNameMax));
}

// A name goes into log lines and host rules: one with a control character
// (a newline could forge a log line) counts as no name at all.
bool printable_name(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The clock that file time stamps are taken from.
timespec coarse_wall_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Marks a cache file as looked up now, unless it was within the last
// interval. A mark far in the future (the clock was set back) is put right.
void mark_looked_up(const std::string& path, const struct stat& st) {
  const int64_t since = coarse_wall_time().tv_sec - st.st_atim.tv_sec;
  if (since < kLookupMarkInterval.count() && since > -kLookupMarkInterval.count()) return;
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  // A tree that cannot be marked (mounted read-only) only lets its names
  // expire while in use; they are looked up again when next needed.
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace cache_files

using namespace cache_files;

ReverseAnswer reverse_answer_of(const hostent* host, int h_error) {
  if (host != nullptr) return std::string(host->h_name != nullptr ? host->h_name : "");
  if (h_error == HOST_NOT_FOUND || h_error == NO_DATA) return {};
  return ReverseAnswer::failure();
}

ReverseAnswer system_reverse_lookup(const char* address) {
  if (std::strchr(address, ':') != nullptr) {
    // An IPv6 source: its name under ip6.arpa.
    in6_addr bytes6{};
    if (inet_pton(AF_INET6, address, &bytes6) != 1) return ReverseAnswer::failure();
    const hostent* host = gethostbyaddr(&bytes6, sizeof bytes6, AF_INET6);
    return reverse_answer_of(host, h_errno);
  }
  const in_addr_t bytes = inet_addr(address);  // network order, passed on unchecked
  const hostent* host = gethostbyaddr(&bytes, sizeof bytes, AF_INET);
  return reverse_answer_of(host, h_errno);
}

LockedCacheFile open_cache_file_at(int dir_fd, const char* name, int flags, int lock_operation) {
  // The refresh removes a file without records under its lock; whoever opened
  // that file just before may only get the lock afterwards, holding an inode
  // that no name names any more. Open again what the name names now: a bounded
  // number of times, since each removal needs a file that is still empty.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd fd(::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode));
    if (!fd && errno == EPERM && (flags & O_NOATIME) != 0) {
      flags &= ~O_NOATIME;  // not the file's owner: read it as anyone would
      fd.reset(::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode));
    }
    if (!fd) {
      switch (errno) {
        case ENOENT:
        case ENOTDIR:
          return {UniqueFd(), CacheFileOpen::missing};
        case ELOOP:   // the name is a link
        case EISDIR:  // a directory opened for writing
        case ENXIO:   // a FIFO or socket that cannot be opened as asked
          return {UniqueFd(), CacheFileOpen::not_regular};
        default:
          return {UniqueFd(), CacheFileOpen::failed};
      }
    }
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return {UniqueFd(), CacheFileOpen::failed};
    if (!S_ISREG(held.st_mode)) return {UniqueFd(), CacheFileOpen::not_regular};
    int rc;
    do rc = ::flock(fd.get(), lock_operation);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return {UniqueFd(), errno == EWOULDBLOCK ? CacheFileOpen::locked : CacheFileOpen::failed};
    struct stat named {};
    if (held.st_nlink > 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return {std::move(fd), CacheFileOpen::opened};
  }
  return {UniqueFd(), CacheFileOpen::failed};
}

UniqueFd open_locked_cache_file(const std::string& path, int flags, int lock_operation) {
  return open_cache_file_at(AT_FDCWD, path.c_str(), flags, lock_operation).fd;
}

namespace cache_files {

UniqueFd open_directory_below(const std::string& root, std::span<const std::string> components, bool create) {
  // The root is the installation's, taken as it is named; below it, a link
  // is never followed, so nothing outside the tree is reached.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return dir;
  for (const std::string& component : components) {
    if (create) ::mkdirat(dir.get(), component.c_str(), kDirectoryMode);  // failures show in the open
    UniqueFd below(::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below) return UniqueFd();
    dir = std::move(below);
  }
  return dir;
}

}  // namespace cache_files

UniqueFd open_network_directory(const std::string& root, Ipv4Address address, bool create) {
  const std::string components[] = {std::to_string(address.octet(0)), std::to_string(address.octet(1))};
  return open_directory_below(root, components, create);
}

HostCache::HostCache(std::string cache_root, ReverseLookup lookup)
    : root_(std::move(cache_root)), lookup_(std::move(lookup)) {}

std::string HostCache::cache_file_path(Ipv4Address address) const {
  // a/b/c: the network's three components, the host component dropped.
  std::string path = root_;
  for (int i = 0; i < 3; ++i) path += "/" + std::to_string(address.octet(i));
  return path;
}

const HostCache::FileView* HostCache::current_view(Ipv4Address address) const {
  return views_.current(address.network24(), coarse_monotonic_ns(), recheck_ns_, [&](FileView& v, int64_t now) {
    const std::string name = std::to_string(address.octet(2));
    // A damaged address field is never matched.
    read_view(
        v, now, cache_file_path(address), [&] { return open_network_directory(root_, address, false); },
        name.c_str(), [](const HostRecord& record) { return Ipv4Address::from_field(record.address); });
  });
}

std::optional<HostRecord> HostCache::find(Ipv4Address address) const {
  const FileView* view = current_view(address);
  const auto hit = view->first.find(address);
  if (hit == view->first.end()) return std::nullopt;
  return view->records[hit->second];
}

int HostCache::cache_has_address(Ipv4Address address) const { return find(address) ? 1 : 0; }

char* HostCache::cache_lookup_name(char* out, Ipv4Address address) const {
  out[0] = '\0';
  if (const auto record = find(address)) {
    const size_t n = strnlen(record->host_name, kHostNameMax);
    // The file may have been written by anyone who could write the tree: a
    // name read from it passes the filter a resolved name passes, so a
    // newline in it never forges a log line or a line of a listing.
    if (!printable_name(std::string_view(record->host_name, n))) return out;
    std::memcpy(out, record->host_name, n);
    out[n] = '\0';
  }
  return out;
}

std::string HostCache::remembered_name(Ipv4Address address) const {
  const FileView* view = views_.held(address.network24());
  if (view == nullptr) return {};
  const auto hit = view->first.find(address);
  if (hit == view->first.end()) return {};
  const HostRecord& record = view->records[hit->second];
  return std::string(record.host_name, strnlen(record.host_name, kHostNameMax));
}

char* HostCache::resolve_host_name(char* out, Ipv4Address address) const {
  store_host_name(out, {});
  refresh_host_name(out, address);
  return out;
}

Resolved HostCache::refresh_host_name(char* field, Ipv4Address address) const {
  const ReverseAnswer answer = lookup_(address.text().c_str());
  if (answer.failed) return Resolved::failed;
  if (answer.name.empty() || !printable_name(answer.name)) {
    store_host_name(field, {});
    return Resolved::no_name;
  }
  store_host_name(field, answer.name);
  return Resolved::name;
}

void HostCache::cache_insert(Ipv4Address address) const {
  const std::string path = cache_file_path(address);
  if (cache_has_address(address)) return;

  HostRecord record{};  // zero-filled: no stale bytes after either NUL
  address.format(record.address);
  resolve_host_name(record.host_name, address);
  if (record.host_name[0] == '\0') return;  // no name: leave no trace in the tree

  // The cache root itself is the installation's; only the network's two
  // directories are made here.
  const UniqueFd dir = open_network_directory(root_, address, true);
  if (!dir) return;
  const std::string name = std::to_string(address.octet(2));
  LockedCacheFile file = open_cache_file_at(dir.get(), name.c_str(), O_RDWR | O_CREAT, LOCK_EX);
  if (file.result != CacheFileOpen::opened) return;  // a link or a FIFO there is never written through
  const UniqueFd& fd = file.fd;
  // Another run may have stored the address while this one was looking it up.
  if (find_record(fd.get(), address)) return;
  if (!append_record(fd.get(), record)) return;
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ::futimens(fd.get(), times);  // a name just looked up; unmarked it only expires sooner
}

}  // namespace gvk
