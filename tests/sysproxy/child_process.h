// Running a program with a changed environment and collecting what it prints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmo::test {

struct ChildResult {
  int exitCode = -1;  // -1 when it did not exit normally or timed out
  std::string output;  // standard output and error together
};

// `env` changes the inherited environment: a value sets, nullopt removes.
ChildResult runChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& env, int timeoutSeconds = 120);

std::string builtProgram(const std::string& relative);  // VELMO_BUILD_DIR + "/" + relative

}  // namespace velmo::test
