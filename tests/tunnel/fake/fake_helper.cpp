// A scripted stand-in for the tunnel helpers. Started as "<exe> -config <file> ...", it reads
// the two local ports from the configuration and runs the script "fake-script.<n>" (n = this
// launch's number, from 1) or else "fake-script" in the configuration's folder. Commands:
//   pid              write the process id to fake-helper.pid (and fake-helper.pid.<n>)
//   listen           listen on the HTTP and SOCKS ports (failures are ignored)
//   answer <status>  serve the HTTP port: every request gets that status and an empty body
//   print <text>     write the text and a line feed to standard error
//   printn <text>    write the text alone, without a line feed
//   bigline <bytes>  write one line of that many 'x' characters
//   flood <bytes>    write that many bytes of short non-notice lines
//   sleep <ms>
//   touch <name>     create <name> in the folder
//   waitfor <name>   wait until <name> exists in the folder
//   exit <code>
//   hang             sleep until killed
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/files.h"
#include "common/json.h"

namespace {

std::string g_dir;

void writeErr(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A listening socket on 127.0.0.1:port, or -1.
int listenOn(int port) {
  if (port <= 0) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Answers each request on `port` with `status`, on a thread of its own, until the process ends.
void answerOn(int port, int status) {
  int fd = listenOn(port);
  if (fd < 0) return;
  std::thread([fd, status] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status) +
                          " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }).detach();
}

int launchNumber() {
  std::string path = g_dir + "/fake-launches";
  int n = 0;
  if (auto text = velmo::readFile(path); text.ok()) n = std::atoi(text->c_str());
  ++n;
  (void)velmo::writeFileAtomic(path, std::to_string(n));
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-config") config = argv[i + 1];
  }
  if (config.empty()) return 2;
  g_dir = config.substr(0, config.rfind('/'));
  int n = launchNumber();
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  (void)velmo::writeFileAtomic(g_dir + "/fake-argv." + std::to_string(n), args);

  int httpPort = 0;
  int socksPort = 0;
  if (auto text = velmo::readFile(config); text.ok()) {
    if (auto j = velmo::parseJson(*text)) {
      httpPort = static_cast<int>(velmo::jsonInt(*j, "LocalHttpProxyPort")
                                      .value_or(velmo::jsonInt(*j, "http_port").value_or(0)));
      socksPort = static_cast<int>(velmo::jsonInt(*j, "LocalSocksProxyPort")
                                       .value_or(velmo::jsonInt(*j, "socks_port").value_or(0)));
    }
  }

  std::string script = g_dir + "/fake-script." + std::to_string(n);
  if (!velmo::fileExists(script)) script = g_dir + "/fake-script";
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (cmd == "pid") {
      std::string pid = std::to_string(::getpid());
      (void)velmo::writeFileAtomic(g_dir + "/fake-helper.pid." + std::to_string(n), pid);
      (void)velmo::writeFileAtomic(g_dir + "/fake-helper.pid", pid);
    } else if (cmd == "listen") {
      listenOn(httpPort);
      listenOn(socksPort);
    } else if (cmd == "answer") {
      answerOn(httpPort, std::atoi(rest.c_str()));
      listenOn(socksPort);
    } else if (cmd == "print") {
      writeErr(rest + "\n");
    } else if (cmd == "printn") {
      writeErr(rest);
    } else if (cmd == "bigline") {
      writeErr(std::string(std::stoul(rest), 'x') + "\n");
    } else if (cmd == "flood") {
      size_t total = std::stoul(rest);
      std::string chunk;
      for (int i = 0; i < 1000; ++i) chunk += "filler line that is not a notice\n";
      for (size_t sent = 0; sent < total; sent += chunk.size()) writeErr(chunk);
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (cmd == "touch") {
      (void)velmo::writeFileAtomic(g_dir + "/" + rest, "");
    } else if (cmd == "waitfor") {
      while (!velmo::fileExists(g_dir + "/" + rest)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (cmd == "exit") {
      return std::atoi(rest.c_str());
    } else if (cmd == "hang") {
      for (;;) ::pause();
    }
  }
  return 0;
}
