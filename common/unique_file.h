// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// Sole owner of one stdio stream, beside UniqueFd for descriptors: closed with
// fclose() when it goes, on every path.
#include <cstdio>
#include <memory>

namespace gvk {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace gvk
