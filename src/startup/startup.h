// The program's entry: command line, data folder, single instance, the App and the desktop shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo {

// What the command line asks for. Flags are exact, case-sensitive matches anywhere in the list;
// anything else is ignored.
struct CommandLine {
  bool cleanup = false;    // "--cleanup": recover the system proxy and exit
  bool uninstall = false;  // "--uninstall": with --cleanup, also remove autostart
  bool autostart = false;  // "--autostart": started by the login autostart entry, begin hidden
  bool help = false;       // "--help": print the options and exit
  bool version = false;    // "--version": print the version and exit
  // "--serve" (0: any free port) or "--serve=PORT": the loopback shell instead of the window.
  std::optional<int> serve;
  std::string serveError;  // set when "--serve=" carries no valid port
};

// `args` are the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// Runs the whole program; the result is the process exit status.
int runProgram(int argc, char** argv);

}  // namespace velmo
