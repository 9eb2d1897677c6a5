// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Files of fixed-size records back to back, without header. The record count is
// the file size divided by the record size; a trailing partial piece is not a
// record. Whole files are read with one pread() of their size.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace gvk {

// What tells that a file changed: the same path may name another file, and a
// rewrite in place changes the size or the modification time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;  // -1: no file; equal to no identity of a real file
  timespec mtime{};

  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

template <class Record>
concept FileRecord = std::is_trivially_copyable_v<Record> && std::is_standard_layout_v<Record>;

// All whole records of an open file, the first `limit` of them at most, so a
// huge file never reaches memory whole. An unreadable file gives none.
template <FileRecord Record>
std::vector<Record> read_whole_records(int fd, size_t limit = SIZE_MAX) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Record))) return {};
  std::vector<Record> records(std::min(static_cast<size_t>(st.st_size) / sizeof(Record), limit));
  const size_t want = records.size() * sizeof(Record);
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd, reinterpret_cast<char*>(records.data()) + got, want - got, static_cast<off_t>(got));
    if (n <= 0) break;  // the file shrank under us: keep what is whole
    got += static_cast<size_t>(n);
  }
  records.resize(got / sizeof(Record));
  return records;
}

// Appends one record after the last whole record. A partial trailing piece
// (from a torn write) is cut first, and so is a piece of this record when the
// write stops part-way (a full disk), so every record stays aligned.
template <FileRecord Record>
bool append_record(int fd, const Record& record) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const off_t whole = st.st_size - st.st_size % static_cast<off_t>(sizeof(Record));
  if (whole != st.st_size && ftruncate(fd, whole) != 0) return false;
  if (pwrite(fd, &record, sizeof(Record), whole) == static_cast<ssize_t>(sizeof(Record))) return true;
  [[maybe_unused]] const int cut = ftruncate(fd, whole);
  return false;
}

// Makes the file hold records[0, records.size()) where it already holds
// records[0, from): writes the rest from its place on, then cuts the file after
// it. A write that stops part-way leaves the whole records it wrote and cuts
// the piece after them. Returns how many leading records the file now holds
// (records.size() when all went well).
template <FileRecord Record>
size_t write_records_from(int fd, const std::vector<Record>& records, size_t from) {
  const size_t bytes = (records.size() - from) * sizeof(Record);
  const char* data = reinterpret_cast<const char*>(records.data() + from);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = pwrite(fd, data + done, bytes - done, static_cast<off_t>(from * sizeof(Record) + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const size_t held = from + done / sizeof(Record);
  if (ftruncate(fd, static_cast<off_t>(held * sizeof(Record))) != 0) return std::min(held, from);
  return held;
}

// Reads one record from its place.
template <FileRecord Record>
bool read_record_at(int fd, size_t index, Record& record) {
  return pread(fd, &record, sizeof(Record), static_cast<off_t>(index * sizeof(Record))) ==
         static_cast<ssize_t>(sizeof(Record));
}

// Rewrites one record in place.
template <FileRecord Record>
bool write_record_at(int fd, size_t index, const Record& record) {
  return pwrite(fd, &record, sizeof(Record), static_cast<off_t>(index * sizeof(Record))) ==
         static_cast<ssize_t>(sizeof(Record));
}

// Makes the file hold exactly these records: one write, then the cut.
template <FileRecord Record>
bool rewrite_records(int fd, const std::vector<Record>& records) {
  return write_records_from(fd, records, 0) == records.size();
}

}  // namespace gvk
