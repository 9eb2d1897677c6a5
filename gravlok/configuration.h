// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
#include <functional>
#include <string>

#include "gravlok/gravlok.h"

namespace gvk {

// Replaces the tables with what the file at path gives, port policy included.
// A file that cannot be opened or read to its end leaves them as they were;
// returns false then, with the reason in *open_error (an OpenedFile error or
// the errno of the failed read) when that is given.
bool load_configuration(Configuration& config, const char* path, int* open_error = nullptr);

// How the load read one line, for check-config: every line taken as a
// directive, and every line longer than one read takes.
struct LineReading {
  int line_number = 0;
  const char* as_read = "";        // as read, line end included; a long line's first part
  const char* line = "";           // trimmed: directive and value; empty for a comment or blank line
  const char* keyword = nullptr;   // the directive it was read as ("MA", "I", ...); none when unknown
  const char* value = "";          // what the directive was given
  const char* problem = nullptr;   // what the load itself finds wrong; none when nothing
  bool cut_short = false;          // longer than 255 characters: the rest is read as a line of its own
  bool nul = false;                // holds a NUL byte: the line is read only up to it
};
using LineSeen = std::function<void(const LineReading&)>;

// Reads the file at path into config exactly as load_configuration does and
// hands each such line to seen, in order. False, with why, when the file
// cannot be opened or read.
bool read_configuration_lines(Configuration& config, const char* path, const LineSeen& seen, std::string& why);

}  // namespace gvk
