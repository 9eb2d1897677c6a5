#pragma once
#include "gravlok/gravlok.h"

namespace gvk {

// Resets the tables, then fills them from the file at path. A file that cannot
// be opened leaves the reset (empty) configuration; returns false then.
bool load_configuration(Configuration& config, const char* path);

}  // namespace gvk
