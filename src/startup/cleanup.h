// "velmo --cleanup": the one-shot repair after a crash, also run by an uninstaller.
#pragma once

namespace velmo {

// The "--cleanup" work; the caller ends the process afterwards.
void cleanupAndExit(bool uninstall);

}  // namespace velmo
