// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gvk {

namespace {

OpenedFile checked(int fd, int flags) {
  if (fd < 0) return {UniqueFd(), errno};
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return {UniqueFd(), errno};
  if (!S_ISREG(st.st_mode)) return {UniqueFd(), kNotRegularFile};
  if ((flags & O_TRUNC) != 0 && ::ftruncate(owned.get(), 0) != 0) return {UniqueFd(), errno};
  return {std::move(owned), 0};
}

int open_flags(int flags, Links links) {
  // O_TRUNC waits for the check; O_NOCTTY in case a terminal sits at the path.
  int all = (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::refused) all |= O_NOFOLLOW;
  return all;
}

}  // namespace

const char* open_failure_reason(int error) {
  if (error == kNotRegularFile) return "not a regular file";
  if (error == ELOOP) return "a symbolic link";
  return std::strerror(error);
}

bool is_wrong_kind(int error) {
  // ENXIO: a FIFO opened for writing with no reader; EISDIR: a directory
  // opened for writing.
  return error == kNotRegularFile || error == ELOOP || error == ENXIO || error == EISDIR;
}

const char* OpenedFile::reason() const { return open_failure_reason(error); }
const char* OpenedStream::reason() const { return open_failure_reason(error); }
bool OpenedFile::wrong_kind() const { return is_wrong_kind(error); }

OpenedFile open_regular_file(const char* path, int flags, Links links, mode_t mode) {
  return checked(::open(path, open_flags(flags, links), mode), flags);
}

OpenedFile open_regular_file_at(int dir_fd, const char* name, int flags, Links links, mode_t mode) {
  return checked(::openat(dir_fd, name, open_flags(flags, links), mode), flags);
}

OpenedStream open_regular_stream(const char* path, int flags, const char* stdio_mode, Links links, mode_t mode) {
  OpenedFile opened = open_regular_file(path, flags, links, mode);
  if (!opened) return {UniqueFile(), opened.error};
  UniqueFile file(::fdopen(opened.fd.get(), stdio_mode));
  if (!file) return {UniqueFile(), errno};
  (void)opened.fd.release();  // the stream owns it now
  return {std::move(file), 0};
}

}  // namespace gvk
