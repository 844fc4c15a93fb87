/*
 * Looks after the files that sit beside the settings file, finding them by name prefix in its
 * folder. One function gives an unusable settings file a time-stamped name and prunes older
 * copies; the other deletes abandoned temporaries. They share no state, and each folder listing is
 * only a snapshot, so the move relies on link() failing for a taken name rather than on the
 * listing.
 */
#include "store/settings_recovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <vector>

#include "common/files.h"
#include "common/log.h"

namespace velmo {

namespace {

// Age since the last change is the only sign that a temporary is abandoned, so this must stay well
// above the time a save can take.
constexpr auto kStaleTemporary = std::chrono::minutes(5);

// "/a/b.json" gives "/a" and "b.json", "/b.json" gives "/" and "b.json", and a bare "b.json" gives
// "." as its folder.
void splitPath(const std::string& path, std::string& dir, std::string& name) {
  size_t slash = path.rfind('/');
  dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only names longer than the prefix count. A folder that cannot be opened gives an empty list, not
// an error.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// Every part has a fixed width, from year down to second, so sorting the stamps as text sorts them
// by time.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

Result<std::string> moveDamagedAside(const std::string& path) {
  std::string dir, name;
  splitPath(path, dir, name);
  // Oldest first: by time stamp, then by the "-N" of copies made within one second.
  const std::string prefix = name + ".bad-";
  auto listCopies = [&] {
    std::vector<std::pair<std::pair<std::string, int>, std::string>> out;
    for (const auto& n : namesStartingWith(dir, prefix)) {
      std::string rest = n.substr(prefix.size());
      size_t dash = rest.find('-');
      // The number is compared as an int, so "-10" sorts after "-9"; as text it would come before
      // "-2". A copy without a suffix counts as 1.
      int seq = dash == std::string::npos ? 1 : std::atoi(rest.c_str() + dash + 1);
      out.push_back({{rest.substr(0, dash), seq}, n});
    }
    return out;
  };
  const std::string stamp = utcStamp();
  // A number above every copy of this second, so a name freed by pruning is never reused out of
  // order.
  int seq = 1;
  for (const auto& [key, _] : listCopies()) {
    // With the plain name and "-3" present this gives 4, although "-2" is free.
    if (key.first == stamp) seq = std::max(seq, key.second + 1);
  }
  const std::string base = path + ".bad-" + stamp;
  auto nameFor = [&](int n) { return n == 1 ? base : base + "-" + std::to_string(n); };
  std::string target = nameFor(seq);
  // link() refuses an existing name, so an earlier copy is never replaced.
  for (int tries = 0; ::link(path.c_str(), target.c_str()) != 0; ++tries) {
    // Only a taken name is worth another try, which can happen when another process makes a copy
    // after the listing. Other errors end the move with the original untouched.
    if (errno != EEXIST || tries > 100) return makeError(errnoText("link", target));
    target = nameFor(++seq);
  }
  if (::unlink(path.c_str()) != 0) {
    // The message is built before the cleanup below, whose own unlink may change errno. That
    // cleanup drops the second name, leaving the file only at its original path.
    std::string err = errnoText("unlink", path);
    ::unlink(target.c_str());
    return makeError(err);
  }
  // Listed again so that the new copy counts towards the limit: with 7 copies and a limit of 5,
  // the two oldest go.
  auto copies = listCopies();
  std::sort(copies.begin(), copies.end());
  std::string targetDir, made;
  splitPath(target, targetDir, made);
  int excess = static_cast<int>(copies.size()) - kKeptDamagedCopies;
  for (const auto& [_, n] : copies) {
    if (excess <= 0) break;
    // After the clock has been set back the new copy may sort as the oldest; it must still
    // survive, since its path is returned.
    if (n == made) continue;
    if (::unlink(joinPath(dir, n).c_str()) == 0) --excess;
  }
  return target;
}

void removeStaleTemporaries(const std::string& path) {
  std::string dir, name;
  splitPath(path, dir, name);
  const auto now = std::chrono::system_clock::now();
  for (const auto& n : namesStartingWith(dir, name + std::string(kTempInfix))) {
    std::string full = joinPath(dir, n);
    // lstat judges a symbolic link by its own age, not by that of its target.
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0) continue;
    auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - changed < kStaleTemporary) continue;
    if (::unlink(full.c_str()) == 0) logLine("settings: removed a temporary left by an earlier save: " + n);
  }
}

}  // namespace velmo
