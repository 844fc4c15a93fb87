// Test peers and clients for velmo-node: child processes (the helper, ss-server, trojan,
// microsocks, tinyproxy), in-process servers (bulk data, 204 check, header echo) and small
// blocking SOCKS5 / HTTP clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "test_support/temp_dir.h"

namespace velmo::test {

using namespace std::chrono_literals;

std::string nodeBinary();
bool haveProgram(const std::string& name);
int freePort();
bool waitForPort(int port, std::chrono::milliseconds timeout = 20s);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (searched in PATH) with extra environment entries; pipes as asked.
  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
             bool pipeStdin = false, bool pipeStdout = false, bool pipeStderr = false);
  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  void closeStdin();
  void kill(int sig = 9);
  // Exit status (or 128 + signal); nullopt when still running after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// velmo-node with its notices collected from standard error.
class NodeProcess {
 public:
  ~NodeProcess();
  bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  // Waits for a notice of `type` matching `pred`; returns its data.
  std::optional<Json> waitNotice(const std::string& type, std::chrono::milliseconds timeout,
                                 const std::function<bool(const Json&)>& pred = nullptr);
  std::vector<Json> notices(const std::string& type);
  int httpPort();
  int socksPort();
  ChildProcess& process() { return child_; }
  std::string stderrText();

 private:
  ChildProcess child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> notices_;
  std::string raw_;
};

// The sums of the "BytesTransferred" notices so far: sent, received.
std::pair<std::uint64_t, std::uint64_t> bytesTransferred(NodeProcess& node);
// The same, once they reach `sent` and `received` or about ten seconds have passed.
std::pair<std::uint64_t, std::uint64_t> bytesTransferredReaching(NodeProcess& node, std::uint64_t sent,
                                                                 std::uint64_t received);

// Generated once per test process: a CA and a server certificate for 127.0.0.1 and localhost,
// and a self-signed one for the same names that nothing trusts.
struct TestCerts {
  std::string dir, caCert, serverCert, serverKey, strangerCert, strangerKey;
};
const TestCerts& testCerts();

// Answers GET /generate_204 with 204 (http or https) and counts the requests, and those of them
// that came over a resumed TLS session. `trusted` false serves the certificate nothing trusts.
class CheckServer {
 public:
  explicit CheckServer(bool https = false, bool trusted = true);
  ~CheckServer();
  int port() const { return port_; }
  std::string url() const;
  int hits() const { return hits_.load(); }
  int resumed() const { return resumed_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool https_ = false;
  std::atomic<int> hits_{0};
  std::atomic<int> resumed_{0};
};

// An origin server for forwarded requests: "/echo" answers with the request's method, header
// lines and body; "/chunked" answers with a chunked body of `n` copies of "0123456789".
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Answers A queries for any name with 127.0.0.1 (AAAA with no records), on a UDP port.
class DnsServer {
 public:
  DnsServer();
  ~DnsServer();
  int port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Bulk data peer: after a 16-byte header (bytes up, bytes down, big-endian) it sends the down
// bytes of a fixed pattern while hashing the up bytes, then sends the SHA-256 of what it got.
class DataServer {
 public:
  explicit DataServer(bool ipv6 = false);
  ~DataServer();
  int port() const { return port_; }
  bool ok() const { return fd_ >= 0; }

 private:
  void serve(int fd);
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Runs the DataServer protocol over a connected socket; true when both directions arrived intact.
bool exchangeData(int fd, std::uint64_t up, std::uint64_t down, std::string* error = nullptr);

// Blocking clients; -1 on failure. `reply` receives the SOCKS reply code.
int socksConnect(int proxyPort, const std::string& host, int port, int* reply = nullptr);
int httpConnect(int proxyPort, const std::string& host, int port, int* status = nullptr);
int tcpConnect(int port);
bool sendAll(int fd, const std::string& data);
// Reads until the peer closes or `timeout` passes.
std::string readAll(int fd, std::chrono::milliseconds timeout = 20s);
// Reads one HTTP response (head + Content-Length or chunked body); empty on failure.
std::string readHttpResponse(int fd, std::chrono::milliseconds timeout = 20s);
// True when the peer closed the connection within `timeout`.
bool closedByPeer(int fd, std::chrono::milliseconds timeout);

// External peers, skipped when their binary is missing.
struct Peer {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};
std::optional<Peer> startSsServer(const std::string& method, const std::string& password);
std::optional<Peer> startMicrosocks(const std::string& user = "", const std::string& password = "");
std::optional<Peer> startTinyproxy(const TempDir& dir, const std::string& user = "", const std::string& password = "");
// A trojan server; by default it serves the trusted certificate, takes resumed TLS sessions and
// passes whatever is not a trojan request on to a closed port.
struct TrojanOptions {
  int port = 0;           // 0: a free one
  bool trusted = true;    // false: the certificate nothing trusts
  bool resumable = true;  // false: every handshake is a full one
};
std::optional<Peer> startTrojan(const TempDir& dir, const std::string& password, TrojanOptions options = {});

std::string writeConfig(const TempDir& dir, const Json& config);
Json psiphonConfig(const std::string& upstream = "");
Json freeConfig(const std::vector<Json>& nodes);
Json freeNode(const std::string& id, const Json& out);

}  // namespace velmo::test
