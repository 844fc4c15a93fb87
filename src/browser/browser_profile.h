// The private browser's throw-away profile folders: one per run in the data folder, named
// "private-session-" + a random suffix and marked in use by a locked ".session-lock" inside it.
#pragma once

#include <string>

#include "common/context.h"
#include "common/result.h"

namespace velmo {

struct BrowserProfile {
  std::string folder;
  int lockFd = -1;  // holds an exclusive flock while the run lasts
};

// Creates the folder (0700) and its locked lock file; the descriptor is close-on-exec so that no
// child process keeps the folder marked.
Result<BrowserProfile> createBrowserProfile(const std::string& root);

// Lets go of the lock; the folder may then be cleaned up by anyone.
void releaseBrowserProfile(BrowserProfile& profile);

// Deletes the folder and everything in it, never following a symbolic link.
Status removeBrowserProfile(const std::string& folder);

// Tries to delete the folder up to 60 times, a second apart, until it is gone; gives up early
// when `life` ends, so quitting never waits on it.
void removeBrowserProfileWithRetries(const std::string& folder, const ContextPtr& life);

// Start-up: deletes the profile folders under `root` that no run holds. A folder without a lock
// file goes only when older than 60 seconds (its run may be starting). Symbolic links, files and
// unreadable entries are left alone.
void cleanupBrowserProfiles(const std::string& root);

}  // namespace velmo
