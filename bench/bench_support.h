// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Small pieces shared by the benchmark tools: IPv4 addresses as numbers,
// "--name value" options, the clock, and the record files the daemon reads.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/host_cache.h"
#include "common/unique_fd.h"
#include "gravlok/gravlok.h"

namespace gvk::bench {

// An IPv4 address in host order; throws on anything but a dotted quad.
inline uint32_t parse_ipv4(const std::string& text) {
  const std::optional<Ipv4Address> address = Ipv4Address::parse(text);
  if (!address) throw std::invalid_argument("not an IPv4 address: " + text);
  return address->host_order();
}

inline std::string ipv4_text(uint32_t host_order) { return Ipv4Address::from_host_order(host_order).text().c_str(); }

inline int64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// "--name value" pairs after the program name; a bare word is an error.
class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string key = argv[i];
      if (key.rfind("--", 0) != 0 || i + 1 >= argc) throw std::invalid_argument("expected --name value at " + key);
      values_[key.substr(2)] = argv[++i];
    }
  }
  [[nodiscard]] bool has(const std::string& name) const { return values_.count(name) != 0; }
  [[nodiscard]] std::string text(const std::string& name, const std::string& fallback = "") const {
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  [[nodiscard]] std::string required(const std::string& name) const {
    if (!has(name)) throw std::invalid_argument("--" + name + " is required");
    return text(name);
  }
  // --seconds, the hard time bound of every tool: (0, 600].
  [[nodiscard]] double seconds(double fallback) const {
    const double value = number("seconds", fallback);
    if (!(value > 0 && value <= 600)) throw std::invalid_argument("--seconds must be in (0, 600]");
    return value;
  }
  [[nodiscard]] double number(const std::string& name, double fallback) const {
    if (!has(name)) return fallback;
    const std::string value = text(name);  // end points into it: it must outlive the check
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == nullptr || *end != '\0') throw std::invalid_argument("--" + name + " needs a number");
    return v;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Writes all bytes or throws: the tools must not measure against half a file.
inline void write_all(int fd, const void* data, size_t size, const std::string& what) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write " + what + ": " + std::strerror(errno));
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// A TimedAddress file (blacklist, resolver state) of count consecutive
// addresses from first, each with the same seconds_left. Replaces the file.
inline void write_timed_addresses(const std::string& path, uint32_t first, uint32_t count, int32_t seconds_left) {
  std::vector<TimedAddress> records(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::memset(&records[i], 0, sizeof records[i]);
    const std::string a = ipv4_text(first + i);
    std::memcpy(records[i].address, a.c_str(), a.size() + 1);
    records[i].seconds_left = seconds_left;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  write_all(fd.get(), records.data(), records.size() * sizeof(TimedAddress), path);
}

// Appends HostRecords for count consecutive addresses from first to the cache
// tree below root (root/a/b/c per a.b.c.0/24), creating directories as needed.
// Every record gets a host name, so the host-name rules have something to read.
inline void append_cache_records(const std::string& root, uint32_t first, uint32_t count) {
  std::map<std::string, std::vector<HostRecord>> files;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t a = first + i;
    HostRecord r{};
    const std::string text = ipv4_text(a);
    std::memcpy(r.address, text.c_str(), text.size() + 1);
    std::snprintf(r.host_name, sizeof r.host_name, "host-%u.bench.example", a & 0xffffff);
    const std::string dir1 = root + "/" + std::to_string(a >> 24);
    const std::string dir2 = dir1 + "/" + std::to_string((a >> 16) & 0xff);
    ::mkdir(dir1.c_str(), 0700);
    ::mkdir(dir2.c_str(), 0700);
    files[dir2 + "/" + std::to_string((a >> 8) & 0xff)].push_back(r);
  }
  for (const auto& [path, records] : files) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    write_all(fd.get(), records.data(), records.size() * sizeof(HostRecord), path);
  }
}

// The end of a wait for descriptors under a deadline.
enum class Wait { ready, idle, over };
// Waits at most 100 ms (so a stop request is seen soon) and never past deadline.
inline Wait wait_until(pollfd* fds, nfds_t count, int64_t deadline) {
  const int64_t left_ms = (deadline - now_ns()) / 1'000'000;
  if (left_ms <= 0) return Wait::over;
  return poll(fds, count, static_cast<int>(std::min<int64_t>(left_ms, 100))) > 0 ? Wait::ready : Wait::idle;
}

// A tool's main(): its options, its run, and any error as "NAME: why" with exit status 2.
template <typename Run>
int run_tool(const char* name, int argc, char** argv, Run run) {
  try {
    return run(Options(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 2;
  }
}

}  // namespace gvk::bench
