// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#pragma once
// What a daemon inherits from whoever started it. Supervisors and wrappers may
// start it with descriptors 0-2 closed, so that the first file it opens would
// become its standard input, output or error; and a starting shell or tool may
// leave any number of its own descriptors open, which would otherwise reach
// every command the daemon starts.

namespace gvk {

// Opens /dev/null on each of descriptors 0-2 that is closed; open ones stay
// as they are. False (errno set) when /dev/null cannot be opened.
bool open_standard_descriptors();

// Closes every descriptor from 3 upwards.
void close_inherited_descriptors();

// Both, in the order that keeps 0-2 from being taken by anything else: the
// first step of a daemon's start-up, before it opens anything of its own.
bool settle_inherited_descriptors();

}  // namespace gvk
