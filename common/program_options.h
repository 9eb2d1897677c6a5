// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// What every program answers the same way before it does anything at all:
// "--version", and "--help" for a program that has a usage line.
#include <cstdio>
#include <optional>

namespace gvk {

// When the only argument is "--version" (or, with a usage line, "--help"):
// prints "PROGRAM VERSION" (or the usage line) on out and gives the exit
// status 0. None otherwise: the program goes on with its arguments.
std::optional<int> answer_standard_options(int argc, char* const* argv, const char* program,
                                           const char* usage = nullptr, std::FILE* out = stdout);

// The same for a program whose first argument is a value (an address): the
// first argument alone decides, whatever follows it.
std::optional<int> answer_standard_first_argument(int argc, char* const* argv, const char* program,
                                                  const char* usage = nullptr, std::FILE* out = stdout);

}  // namespace gvk
