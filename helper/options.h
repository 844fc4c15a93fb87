// velmo-node's command line, in the Go flag style the helpers it stands in for use:
// "-name value", "-name=value" or "--name value"; booleans take no value.
#pragma once

#include <string>

#include "common/result.h"

namespace velmo::node {

struct Options {
  std::string configPath;
  std::string dataRootDirectory;  // accepted for the Psiphon command line; unused
  std::string serverList;         // likewise
  bool urlTest = false;
  int handshakeTimeoutSeconds = 15;
  int idleTimeoutSeconds = 300;
};

Result<Options> parseOptions(int argc, char** argv);

}  // namespace velmo::node
