// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// What the fuzz targets share: a scratch directory for the process, byte
// input taken apart piece by piece, and a plain check that stops the run.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace gvk::fuzz {

// A failed check is a finding: report it and let libFuzzer keep the input.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// A directory for the whole run, removed when the process ends: in memory
// (/dev/shm) where there is one, since the targets work through files.
// Its name lives in a plain array: the exit handler runs after the
// destructors of statics made later than its registration.
inline const std::string& scratch_dir() {
  static char made[] = "/dev/shm/gvk-fuzz-XXXXXX";
  static const std::string dir = [] {
    if (mkdtemp(made) == nullptr) {
      std::memcpy(made, "/tmp/gvk-fuzz-XXXXXX", sizeof "/tmp/gvk-fuzz-XXXXXX");
      if (mkdtemp(made) == nullptr) std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return std::string(made);
  }();
  return dir;
}

// Empties a directory (made when missing), so every input starts alike.
inline void reset_dir(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir);
}

// Writes the bytes in place (same inode when the file exists): one open,
// truncated, one write.
inline void write_bytes(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

inline std::string read_bytes(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return bytes;
}

// The input, taken apart from the front: a length byte and that many bytes,
// then whatever is left.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  // A piece of at most max_length bytes, its length given by the next byte.
  std::string piece(size_t max_length) {
    if (size_ == 0) return {};
    const size_t want = static_cast<unsigned char>(*data_) % (max_length + 1);
    ++data_, --size_;
    const size_t n = want < size_ ? want : size_;
    std::string out(data_, n);
    data_ += n, size_ -= n;
    return out;
  }
  std::string rest(size_t max_length) {
    const size_t n = size_ < max_length ? size_ : max_length;
    std::string out(data_, n);
    data_ += n, size_ -= n;
    return out;
  }

 private:
  const char* data_;
  size_t size_;
};

// The canonical dotted quad, written out again here as the oracle's own
// reading: four components 0..255 in decimal, no leading zeros, three dots.
inline bool reference_dotted_quad(const std::string& text) {
  if (text.size() > 15) return false;
  int components = 0;
  size_t at = 0;
  while (true) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const size_t digits = end - at;
    if (digits == 0 || digits > 3 || (digits > 1 && text[at] == '0')) return false;
    if (std::stoi(text.substr(at, digits)) > 255) return false;
    ++components;
    if (end == text.size()) return components == 4;
    if (text[end] != '.' || components == 4) return false;
    at = end + 1;
  }
}

// A 16-byte address field as text: up to its NUL, or no text (nullopt-like
// flag false) when the field holds none.
inline bool field_text(const char* field, size_t size, std::string& out) {
  const void* nul = std::memchr(field, '\0', size);
  if (nul == nullptr) return false;
  out.assign(field, static_cast<const char*>(nul));
  return true;
}

inline bool equal_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    const auto fx = x >= 'a' && x <= 'z' ? x - 32 : x, fy = y >= 'a' && y <= 'z' ? y - 32 : y;
    if (fx != fy) return false;
  }
  return true;
}

// The reference reading of a host name the cache stores: no control character.
inline bool printable(const std::string& name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace gvk::fuzz
