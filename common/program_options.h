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

// Tells an argument the program does not take, with the usage line, on err;
// gives the exit status of a wrong command line, 2.
int refuse_arguments(const char* program, const char* argument, const char* usage, std::FILE* err = stderr);

}  // namespace gvk
