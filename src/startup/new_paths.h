// The data folder, found and created at start-up.
#pragma once

#include "common/result.h"
#include "store/paths.h"

namespace velmo {

// Base folder: LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share; creates root, tunnel and
// bin (0700), then removes the private browser's stale profile folders. On failure the error
// says why.
Result<Paths> newPaths();

}  // namespace velmo
