// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Opening a file so that what sits at its path cannot hang or redirect the
// daemon. O_NONBLOCK keeps a FIFO from stopping open() (and a read) for good;
// the fstat() check then refuses anything that is not a regular file before a
// byte is read or written; O_NOFOLLOW keeps a link placed among our own data
// files from pointing a write at some other file. Everything is close-on-exec.
// On a regular file O_NONBLOCK changes nothing, so the descriptor is used as
// it comes.
#include <sys/types.h>

#include <cstdio>

#include "common/unique_fd.h"
#include "common/unique_file.h"

namespace gvk {

enum class Links { refused, followed };

struct OpenedFile {
  UniqueFd fd;
  // errno of the failing call; kNotRegularFile when the path names a FIFO,
  // device, socket or directory.
  int error = 0;

  explicit operator bool() const { return static_cast<bool>(fd); }
  // Why it failed, for a log line or a message on standard error.
  [[nodiscard]] const char* reason() const;
  // Unreadable because of what the path is (a link where none may be, a
  // special file, a directory), as opposed to missing or not permitted.
  [[nodiscard]] bool wrong_kind() const;
};

// Not an errno value: a file that opened but is no regular file.
constexpr int kNotRegularFile = -1;

// The error of a path that names the wrong kind of thing (see wrong_kind()).
bool is_wrong_kind(int error);
// The reason for an error of OpenedFile or OpenedStream.
const char* open_failure_reason(int error);

// flags: the access mode and any of O_CREAT, O_APPEND, O_TRUNC; mode is used
// with O_CREAT. O_TRUNC is applied only after the kind is checked, so a
// special file is never truncated.
OpenedFile open_regular_file(const char* path, int flags, Links links, mode_t mode = 0644);
OpenedFile open_regular_file_at(int dir_fd, const char* name, int flags, Links links, mode_t mode = 0644);

// The same, as a stdio stream ("r", "a", "r+" ...; close-on-exec always).
struct OpenedStream {
  UniqueFile file;
  int error = 0;
  explicit operator bool() const { return static_cast<bool>(file); }
  [[nodiscard]] const char* reason() const;
};
OpenedStream open_regular_stream(const char* path, int flags, const char* stdio_mode, Links links,
                                 mode_t mode = 0644);

}  // namespace gvk
