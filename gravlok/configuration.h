#pragma once
#include "gravlok/gravlok.h"

namespace gvk {

// Resets the tables, then fills them from the file at path. A file that cannot
// be opened leaves the reset (empty) configuration; returns false then, with
// the reason in *open_error (an OpenedFile error) when that is given.
bool load_configuration(Configuration& config, const char* path, int* open_error = nullptr);

}  // namespace gvk
