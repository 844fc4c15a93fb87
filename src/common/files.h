// Small file-system helpers. Data files get 0600, folders and executables 0700.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.h"

namespace velmo {

Result<std::string> readFile(const std::string& path);

// Temporary files of writeFileAtomic are named path + kTempInfix + random hex.
inline constexpr std::string_view kTempInfix = ".tmp-";

// Writes a new temporary file beside `path` (created exclusively with `mode`, never through a
// link), flushes it and renames it over `path`, so that readers see either the old or the new
// file, never a half-written one, even with several writers.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Writes the file where it stands (created or truncated with `mode`).
Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates `path` and all missing parents with `mode`.
Status makeDirs(const std::string& path, mode_t mode = 0700);

bool fileExists(const std::string& path);

// Whether the file at `path` holds exactly `data`. Read in slices, so comparing a large embedded
// executable costs no second copy of it in memory.
bool fileHolds(const std::string& path, std::string_view data);
std::string joinPath(const std::string& dir, const std::string& name);

// Text of errno as the file system reports it, e.g. "open /x: Permission denied".
std::string errnoText(const char* op, const std::string& path);

}  // namespace velmo
