// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// The version of the system: one for every program, the package's own. The
// build reads it from packaging/debian/changelog and tells it to the one
// source that prints it (common/program_options.cpp).
#ifndef GRAVLOK_VERSION
#error "GRAVLOK_VERSION is set by the build for the source that prints it"
#endif

namespace gvk {

inline constexpr const char* kVersion = GRAVLOK_VERSION;

}  // namespace gvk
