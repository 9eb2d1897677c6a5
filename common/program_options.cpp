// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "common/program_options.h"

#include <cstring>

#include "common/version.h"

namespace gvk {

// Handles the arguments common to all programs: a printed answer gives status 0, no value means
// carry on, and a refused argument gives status 2 for the caller to exit with.
std::optional<int> answer_standard_options(int argc, char* const* argv, const char* program, const char* usage,
                                           std::FILE* out) {
  // Further arguments, as in "--version x", leave the whole line to the program.
  if (argc != 2 || argv[1] == nullptr) return std::nullopt;
  if (std::strcmp(argv[1], "--version") == 0) {
    std::fprintf(out, "%s %s\n", program, kVersion);
    return 0;
  }
  if (usage != nullptr && std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(out, "%s\n", usage);
    return 0;
  }
  return std::nullopt;
}

std::optional<int> answer_standard_first_argument(int argc, char* const* argv, const char* program, const char* usage,
                                                  std::FILE* out) {
  return answer_standard_options(argc > 2 ? 2 : argc, argv, program, usage, out);
}

}  // namespace gvk
