/*
 * Gives the proxy tests everything around the node binary: child processes, loopback HTTP, DNS and
 * byte-stream servers, throwaway certificates, and small SOCKS and HTTP CONNECT clients. A test
 * can start a peer, write a JSON config that names it, launch the node and wait for its notices,
 * which a reader thread collects from stderr under a mutex. A socket tunnelled through the node's
 * proxy port can then go to exchangeData, which speaks the client side of DataServer's protocol
 * and checks both directions byte for byte. The servers run on their own threads, started in the
 * constructor and joined in the destructor.
 */
#include "harness.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/files.h"

namespace velmo::test {

std::string nodeBinary() { return std::string(VELMO_BUILD_DIR) + "/velmo-node"; }

// command -v is built into the shell, hence std::system; exit status 0 means the shell can find
// the name.
bool haveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns a number the kernel picked. The socket is closed first because the peer has to bind that
// port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, which asks the kernel for an unused port; getsockname then reads back the
  // one it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a blocking socket that the caller must close, or -1 if the connection failed.
int tcpConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Set after connect, so the 60 seconds bound each later read and send, not the connect itself. A
  // stalled proxy then makes a call fail instead of hanging the test.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Probes with real connections that are closed at once, so the server sees one empty connection
// before the test's own. A zero timeout returns false without trying.
bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int fd = tcpConnect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// ---- ChildProcess

ChildProcess::~ChildProcess() {
  // No stored status means the child has not been reaped, so the pid still belongs to it. The wait
  // after the kill reaps it, so no zombie is left.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

// True means the fork worked, not that the program ran: a failed exec shows up later as exit code
// 127 from wait. Streams that are not piped go to /dev/null, and env is laid over the inherited
// environment, replacing equal names.
bool ChildProcess::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         bool pipeStdin, bool pipeStdout, bool pipeStderr) {
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  // Without O_CLOEXEC, children started later would inherit these ends, and a stray copy of a
  // write end would keep its reader from seeing end of file. dup2 clears the flag on the copies
  // the child uses as 0, 1 and 2.
  if ((pipeStdin && ::pipe2(pin, O_CLOEXEC) != 0) || (pipeStdout && ::pipe2(pout, O_CLOEXEC) != 0) ||
      (pipeStderr && ::pipe2(perr, O_CLOEXEC) != 0))
    return false;
  // The pointers borrow from argv, which outlives the exec; execvp needs the null entry to find
  // the end of the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(pipeStdin ? pin[0] : devnull, 0);
    ::dup2(pipeStdout ? pout[1] : devnull, 1);
    ::dup2(pipeStderr ? perr[1] : devnull, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pipeStdin) {
    ::close(pin[0]);
    in_ = pin[1];
  }
  // The parent must drop its copy of the write end, or reading the output would not reach end of
  // file when the child exits.
  if (pipeStdout) {
    ::close(pout[1]);
    out_ = pout[0];
  }
  if (pipeStderr) {
    ::close(perr[1]);
    err_ = perr[0];
  }
  return true;
}

// Gives the child end of file on its input. Storing -1 keeps a second call, or the destructor,
// from closing a descriptor number that may have been reused.
void ChildProcess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Sends nothing once the child is reaped, because the kernel may have given its pid to another
// process.
void ChildProcess::kill(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls every 20 ms until the child ends or the time is up; nullopt means no exit was seen. The
// status is kept because a child can be reaped just once, so later calls return the same value.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Follows the shell's convention: exit code 3 gives 3, while death by SIGKILL (9) gives 128
      // + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// A single check without waiting. It may reap the child, but the stored status remains available
// to wait. The test is on whether a value is present, so exit code 0 also counts as ended.
bool ChildProcess::running() { return !wait(0ms); }

// ---- NodeProcess

NodeProcess::~NodeProcess() {
  // The order matters: the child's death closes the write end of stderr, which ends the reader's
  // blocking read so that join can return. child_ closes the read end later, in its own
  // destructor.
  child_.kill();
  child_.wait(10s);
  if (reader_.joinable()) reader_.join();
}

bool NodeProcess::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{nodeBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!child_.start(argv, env, false, false, true)) return false;
  int fd = child_.stderrFd();
  reader_ = std::thread([this, fd] {
    // Reads do not stop at line ends, so the unfinished tail waits here for the next read. Text
    // after the last newline is dropped when the stream ends.
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Taken per line and not around the read, so waiting for output does not block the methods
        // that look at the notices.
        std::lock_guard lock(mu_);
        raw_ += line + "\n";
        // Lines that are not JSON objects are kept in raw_ alone, where stderrText can still show
        // them in a failure message.
        if (auto j = parseJson(line); j && j->is_object()) notices_.push_back(*j);
        cv_.notify_all();
      }
    }
  });
  return true;
}

// Searches everything received so far before it waits, so a notice that came before the call is
// found at once. The earliest match wins, not the newest. pred runs with the lock held, so it must
// not call methods of this object that take it.
std::optional<Json> NodeProcess::waitNotice(const std::string& type, std::chrono::milliseconds timeout,
                                            const std::function<bool(const Json&)>& pred) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& n : notices_)
      if (jsonString(n, "noticeType").value_or("") == type && (!pred || pred(n["data"]))) {
        found = n["data"];
        return true;
      }
    return false;
  });
  return found;
}

// Hands out copies, so the caller can go through them while the reader thread goes on appending.
std::vector<Json> NodeProcess::notices(const std::string& type) {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& n : notices_)
    if (jsonString(n, "noticeType").value_or("") == type) out.push_back(n["data"]);
  return out;
}

std::string NodeProcess::stderrText() {
  std::lock_guard lock(mu_);
  return raw_;
}

// Returns 0 if no port is reported within 20 seconds. Because waitNotice gives the earliest match,
// repeated calls return the first port even if another is announced later.
int NodeProcess::httpPort() {
  auto d = waitNotice("ListeningHttpProxyPort", 20s);
  return d ? static_cast<int>(jsonInt(*d, "port").value_or(0)) : 0;
}

int NodeProcess::socksPort() {
  auto d = waitNotice("ListeningSocksProxyPort", 20s);
  return d ? static_cast<int>(jsonInt(*d, "port").value_or(0)) : 0;
}

// Treats each notice as an increment: sent values of 100 and 50 give 150. A missing field counts
// as 0.
std::pair<std::uint64_t, std::uint64_t> bytesTransferred(NodeProcess& node) {
  std::uint64_t sent = 0, received = 0;
  for (const auto& n : node.notices("BytesTransferred")) {
    sent += n.value("sent", 0ull);
    received += n.value("received", 0ull);
  }
  return {sent, received};
}

// Both totals must reach their minimum. It tries 100 times, 100 ms apart, so about 10 seconds,
// then returns whatever has been counted so the caller's assertion can show the real numbers.
std::pair<std::uint64_t, std::uint64_t> bytesTransferredReaching(NodeProcess& node, std::uint64_t sent,
                                                                 std::uint64_t received) {
  for (int i = 0; i < 100; ++i) {
    auto [s, r] = bytesTransferred(node);
    if (s >= sent && r >= received) return {s, r};
    std::this_thread::sleep_for(100ms);
  }
  return bytesTransferred(node);
}

// ---- certificates

const TestCerts& testCerts() {
  // Static, so the certificates are made once per process on first use and the directory lasts as
  // long as the paths into it. It is declared first so that it exists before the initializer below
  // uses it.
  static TempDir dir;
  static TestCerts certs = [] {
    TestCerts c;
    c.dir = dir.root();
    c.caCert = dir.path("ca.pem");
    c.serverCert = dir.path("server.pem");
    c.serverKey = dir.path("server.key");
    c.strangerCert = dir.path("stranger.pem");
    c.strangerKey = dir.path("stranger.key");
    std::string d = dir.root();
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // Makes a CA, a server certificate signed by it, and a self-signed stranger certificate. The
    // stranger carries the same names as the server, so a client that refuses it does so over
    // trust and not over a name mismatch.
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -subj /CN=velmo-test-ca -days 2 >/dev/null 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost >/dev/null 2>&1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext.cnf >/dev/null 2>&1"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key"
        " -out stranger.pem -subj /CN=localhost -days 2 -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
        " >/dev/null 2>&1";
    // The steps are chained with &&, so one failure ends the chain. An empty caCert is the sign of
    // failure that callers must test before using the other paths.
    if (std::system(cmd.c_str()) != 0) c.caCert.clear();
    return c;
  }();
  return certs;
}

// ---- CheckServer

struct CheckServer::Impl {
  // A pointer, because the constructor chooses between Server and its subclass SSLServer at run
  // time.
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

CheckServer::CheckServer(bool https, bool trusted) : impl_(new Impl), https_(https) {
  if (https) {
    const auto& c = testCerts();
    impl_->server = std::make_unique<httplib::SSLServer>((trusted ? c.serverCert : c.strangerCert).c_str(),
                                                         (trusted ? c.serverKey : c.strangerKey).c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  impl_->server->Get("/generate_204", [this](const httplib::Request& req, httplib::Response& res) {
    // Counted inside the handler, so a connection that fails in the TLS handshake does not add a
    // hit.
    ++hits_;
    // req.ssl is null on plain http, which leaves resumed_ at 0 there.
    if (req.ssl && SSL_session_reused(req.ssl) == 1) ++resumed_;
    res.status = 204;
  });
  // Binding apart from listening makes the port known before the thread starts. The constructor
  // then waits until the server runs, so url() can be used as soon as it returns.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(5ms);
}

CheckServer::~CheckServer() {
  // stop makes listen_after_bind return. The thread must be joined before the members go, since
  // the handler updates the counters through this.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string CheckServer::url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/generate_204";
}

// ---- EchoServer

struct EchoServer::Impl {
  httplib::Server server;
  std::thread thread;
};

EchoServer::EchoServer() : impl_(new Impl) {
  // Returns the request as the server saw it: method, one header per line, a blank line, then the
  // body. A test can compare this with what it sent to see what a proxy changed.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string out = req.method + "\n";
    for (const auto& [k, v] : req.headers) out += k + ": " + v + "\n";
    out += "\n" + req.body;
    res.set_content(out, "text/plain");
  };
  impl_->server.Get("/echo", echo);
  impl_->server.Post("/echo", echo);
  impl_->server.Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
    int n = req.has_param("n") ? std::stoi(req.get_param_value("n")) : 1;
    // The provider is called again after the handler has returned, so the counter must live on the
    // heap. With n=3 it writes 10 bytes three times, and the fourth call ends the body at 30
    // bytes.
    auto left = std::make_shared<int>(n);
    res.set_chunked_content_provider("text/plain", [left](size_t, httplib::DataSink& sink) {
      if (*left <= 0) {
        sink.done();
        return true;
      }
      --*left;
      sink.write("0123456789", 10);
      return true;
    });
  });
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(5ms);
}

EchoServer::~EchoServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// ---- DnsServer

DnsServer::DnsServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // A 200 ms receive timeout lets the loop look at stop_ even when no query arrives; without it
  // the destructor could wait forever in join.
  timeval tv{0, 200000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::thread([this] {
    unsigned char buf[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // 12 bytes is the fixed DNS header. This also catches the -1 of a receive timeout, which
      // leads back to the stop_ check.
      if (n < 12) continue;
      ++queries_;
      // Walks the labels of the name, each a length byte followed by its text. For example.com,
      // pos goes from 12 to 20 (7 + 1) to 24 (3 + 1), where the zero byte ends the name.
      std::size_t pos = 12;
      while (pos < static_cast<std::size_t>(n) && buf[pos] != 0) pos += buf[pos] + 1;
      // The zero byte, two type bytes and two class bytes must all be present, 29 bytes in the
      // example above.
      if (pos + 5 > static_cast<std::size_t>(n)) continue;
      int qtype = (buf[pos + 1] << 8) | buf[pos + 2];
      // Starting from a copy of the header and question keeps the query's ID, by which the client
      // matches the reply. Anything after the question is cut off, so the record counts below must
      // be reset.
      std::string resp(reinterpret_cast<char*>(buf), pos + 5);
      resp[2] = static_cast<char>(0x81);
      resp[3] = static_cast<char>(0x80);
      resp[6] = 0;
      // Type 1 is an IPv4 address query. Other types, such as IPv6, get a successful reply with no
      // records, so the client need not wait for a timeout.
      resp[7] = qtype == 1 ? 1 : 0;
      resp[8] = resp[9] = resp[10] = resp[11] = 0;
      // The explicit length is needed because the literal contains zero bytes, where a plain C
      // string would end.
      if (qtype == 1) resp += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      ::sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
}

DnsServer::~DnsServer() {
  stop_ = true;
  // The descriptor is closed after the join, so the thread does not touch a number that may have
  // been reused.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

// ---- DataServer

namespace {

// Deterministic bytes so both ends can hash the down stream independently.
void fillPattern(std::uint64_t offset, char* buf, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The byte depends only on its absolute position, so a chunk of any size can be checked
    // wherever a read happened to split the stream. Position 1 gives 2654435761 >> 13 = 324027,
    // whose low byte is 187.
    std::uint64_t x = offset + i;
    buf[i] = static_cast<char>((x * 2654435761u) >> 13);
  }
}

// Loops because a read may return less than asked. On false, from end of file, an error or a
// timeout, some bytes may already be consumed, so the stream cannot be resumed.
bool readExact(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Takes exactly 8 bytes, most significant first: six zeros, then 1 and 0, give 256.
std::uint64_t readBE(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The inverse of readBE, filled from the last byte back: 256 puts 0 in p[7] and 1 in p[6].
void putBE(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

DataServer::DataServer(bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // On failure, for instance on a host without IPv6 loopback, no thread is started and fd_ stays
  // -1, which the destructor checks.
  if (rc != 0 || ::listen(fd_, 64) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        // The flag is looked at when accept fails, which the destructor brings about by shutting
        // the listener down.
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  });
}

DataServer::~DataServer() {
  // Must be set before the shutdown, or the acceptor would see accept fail, find no stop request
  // and carry on. The shutdown is what wakes a thread blocked in accept on Linux; close alone does
  // not.
  stop_ = true;
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  // Joined before the workers, so no new worker can be added while they are being joined.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

// Serves one connection and owns fd. The client sends two 8-byte counts, up and down, then up
// bytes; the server sends down pattern bytes followed by the SHA-256 of what it received.
void DataServer::serve(int fd) {
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  unsigned char head[16];
  if (!readExact(fd, reinterpret_cast<char*>(head), 16)) {
    ::close(fd);
    return;
  }
  std::uint64_t up = readBE(head), down = readBE(head + 8);
  // Sending runs beside receiving. If one thread did them in turn, two large streams could fill
  // the socket buffers and leave both ends blocked in send.
  std::thread sender([fd, down] {
    std::vector<char> buf(64 * 1024);
    for (std::uint64_t off = 0; off < down;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), down - off));
      fillPattern(off, buf.data(), n);
      if (!sendAll(fd, std::string(buf.data(), n))) return;
      off += n;
    }
  });
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (std::uint64_t got = 0; got < up && ok;) {
    ssize_t r = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), up - got)));
    if (r <= 0) ok = false;
    else {
      EVP_DigestUpdate(sha, buf.data(), static_cast<std::size_t>(r));
      got += static_cast<std::uint64_t>(r);
    }
  }
  // The digest must follow the last down byte, so the sender has to finish first.
  sender.join();
  unsigned char digest[32];
  EVP_DigestFinal_ex(sha, digest, nullptr);
  EVP_MD_CTX_free(sha);
  // Sent only after a complete up stream, so a broken one reaches the client as a missing digest.
  if (ok) sendAll(fd, std::string(reinterpret_cast<char*>(digest), 32));
  ::shutdown(fd, SHUT_WR);
  // Reads until the client closes or the receive timeout passes. Closing with unread data can
  // reset the connection and destroy the digest before the client has read it.
  char drain[256];
  while (::read(fd, drain, sizeof drain) > 0) {
  }
  ::close(fd);
}

// The client side of DataServer::serve. It leaves fd open for the caller, and error may be null.
// With both counts 0 it still sends the header and checks the digest of an empty stream.
bool exchangeData(int fd, std::uint64_t up, std::uint64_t down, std::string* error) {
  auto fail = [&](const std::string& e) {
    if (error) *error = e;
    return false;
  };
  unsigned char head[16];
  putBE(head, up);
  putBE(head + 8, down);
  if (!sendAll(fd, std::string(reinterpret_cast<char*>(head), 16))) return fail("header not sent");
  // The up stream is random; both ends hash it.
  std::vector<char> upData(64 * 1024);
  // Written by the sender thread and read after the join, so it needs no lock.
  unsigned char expectUp[32];
  std::atomic<bool> sendOk{true};
  std::thread sender([&] {
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    // The seed comes from up, so the same size sends the same bytes on each run, which makes a
    // failure repeatable.
    std::uint64_t x = 0x9e3779b97f4a7c15ull ^ up;
    for (std::uint64_t off = 0; off < up;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(upData.size(), up - off));
      for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        upData[i] = static_cast<char>(x);
      }
      EVP_DigestUpdate(sha, upData.data(), n);
      if (!sendAll(fd, std::string(upData.data(), n))) {
        sendOk = false;
        break;
      }
      off += n;
    }
    EVP_DigestFinal_ex(sha, expectUp, nullptr);
    EVP_MD_CTX_free(sha);
  });
  std::vector<char> buf(64 * 1024), pattern(64 * 1024);
  bool downOk = true;
  std::uint64_t got = 0;
  while (got < down) {
    ssize_t r = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), down - got)));
    if (r <= 0) {
      downOk = false;
      break;
    }
    // got is the stream position of this chunk, so the comparison holds however the reads were
    // split.
    fillPattern(got, pattern.data(), static_cast<std::size_t>(r));
    if (std::memcmp(buf.data(), pattern.data(), static_cast<std::size_t>(r)) != 0) {
      downOk = false;
      break;
    }
    got += static_cast<std::uint64_t>(r);
  }
  sender.join();
  if (!downOk) return fail("down stream broken after " + std::to_string(got) + " bytes");
  if (!sendOk) return fail("up stream not sent");
  // The digest comes right after the down stream, so it can be read only once exactly down bytes
  // have been taken.
  unsigned char digest[32];
  if (!readExact(fd, reinterpret_cast<char*>(digest), 32)) return fail("no digest from server");
  if (std::memcmp(digest, expectUp, 32) != 0) return fail("up stream corrupted");
  return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE could
// kill the whole test process. Empty data succeeds without a send.
bool sendAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns what arrived before end of file, an error or the deadline, without saying which of them
// ended it.
std::string readAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // Worked out afresh on each pass, so the timeout covers the whole call and a peer that
    // trickles data cannot stretch it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Discards incoming data while it waits. End of file and read errors such as a reset both count as
// closed; a connection that is still open at the deadline gives false.
bool closedByPeer(int fd, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

// Returns one response with its head, or an empty string if it is incomplete at the deadline or
// close. Bytes read past its end are dropped. With neither a length nor chunking it returns just
// the head.
std::string readHttpResponse(int fd, std::chrono::milliseconds timeout) {
  std::string data;
  auto end = std::chrono::steady_clock::now() + timeout;
  auto more = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return {};
  std::string head = data.substr(0, headEnd + 4);
  // Header names ignore case. The lowered copy has the same length, so a position found in it is
  // valid in head.
  std::string lowerHead = head;
  for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto cl = lowerHead.find("content-length:"); cl != std::string::npos) {
    // 15 is the length of "content-length:", and stoul skips the space after it. With headEnd 40
    // and a length of 5, the response is 40 + 4 + 5 = 49 bytes.
    std::size_t len = std::stoul(head.substr(cl + 15));
    while (data.size() < headEnd + 4 + len)
      if (!more()) return {};
    return data.substr(0, headEnd + 4 + len);
  }
  if (lowerHead.find("transfer-encoding: chunked") != std::string::npos) {
    // Searching from headEnd also finds the end of an empty body, where the 0 line directly
    // follows the head's last line break. The end mark is 7 bytes long, and the body is returned
    // with its chunk framing.
    while (data.find("\r\n0\r\n\r\n", headEnd) == std::string::npos)
      if (!more()) return {};
    return data.substr(0, data.find("\r\n0\r\n\r\n", headEnd) + 7);
  }
  return head;
}

// Returns the tunnelled socket, owned by the caller, or -1. reply stays -1 if the proxy did not
// get as far as answering the CONNECT, so a test can tell a refusal from a broken exchange.
int socksConnect(int proxyPort, const std::string& host, int port, int* reply) {
  if (reply) *reply = -1;
  int fd = tcpConnect(proxyPort);
  if (fd < 0) return -1;
  std::string req("\x05\x01\x00", 3);
  unsigned char bin[16];
  // The request is appended to the greeting and both go out in one send, before the proxy has
  // chosen a method. The proxy must therefore cope with a client that does not wait.
  req += std::string("\x05\x01\x00", 3);
  if (inet_pton(AF_INET, host.c_str(), bin) == 1) {
    req.push_back(1);
    req.append(reinterpret_cast<char*>(bin), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), bin) == 1) {
    req.push_back(4);
    req.append(reinterpret_cast<char*>(bin), 16);
  } else {
    // A host that is not an address literal is sent as a name, leaving the lookup to the proxy.
    // Its length travels in one byte, so it can be at most 255 characters.
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  // High byte first: port 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  char resp[12];
  // The 2-byte answer must select method 0, no authentication. The 10 bytes after it are the size
  // of a reply with an IPv4 address: 4 fixed, 4 address, 2 port.
  if (!sendAll(fd, req) || !readExact(fd, resp, 2) || resp[1] != 0 || !readExact(fd, resp, 10)) {
    ::close(fd);
    return -1;
  }
  if (reply) *reply = static_cast<unsigned char>(resp[1]);
  if (resp[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns the tunnelled socket, owned by the caller, or -1. status stays 0 if no full head
// arrived; otherwise it holds the proxy's code even when the tunnel was refused.
int httpConnect(int proxyPort, const std::string& host, int port, int* status) {
  if (status) *status = 0;
  int fd = tcpConnect(proxyPort);
  if (fd < 0) return -1;
  // An IPv6 address needs brackets to set its colons apart from the port's: ::1 and 443 become
  // [::1]:443.
  std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (!sendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) {
    ::close(fd);
    return -1;
  }
  // Byte by byte so nothing past the head is consumed.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    if (::read(fd, &c, 1) != 1) {
      ::close(fd);
      return -1;
    }
    head.push_back(c);
  }
  // In "HTTP/1.1 200" the code starts at offset 9, after the 8-character version and a space.
  int code = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  if (status) *status = code;
  if (code != 200) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- external peers

std::optional<Peer> startSsServer(const std::string& method, const std::string& password) {
  // nullopt covers both a program that is not installed and one that did not open its port in
  // time. In the second case the local Peer goes out of scope and ChildProcess kills the child.
  if (!haveProgram("ss-server")) return std::nullopt;
  Peer p;
  p.port = freePort();
  p.process = std::make_unique<ChildProcess>();
  p.process->start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p.port), "-k", password, "-m", method, "-t", "60"});
  if (!waitForPort(p.port)) return std::nullopt;
  return p;
}

std::optional<Peer> startMicrosocks(const std::string& user, const std::string& password) {
  if (!haveProgram("microsocks")) return std::nullopt;
  Peer p;
  p.port = freePort();
  p.process = std::make_unique<ChildProcess>();
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p.port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  p.process->start(argv);
  if (!waitForPort(p.port)) return std::nullopt;
  return p;
}

std::optional<Peer> startTinyproxy(const TempDir& dir, const std::string& user, const std::string& password) {
  if (!haveProgram("tinyproxy")) return std::nullopt;
  Peer p;
  p.port = freePort();
  // The port in the name keeps the configs of several instances in one directory apart.
  std::string conf = dir.path("tinyproxy-" + std::to_string(p.port) + ".conf");
  std::ofstream f(conf);
  f << "Port " << p.port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\nAllow 127.0.0.1\n"
    << "LogLevel Critical\nDisableViaHeader Yes\n";
  // Only root can switch to another user, so these lines are left out otherwise.
  if (getuid() == 0) f << "User nobody\nGroup nogroup\n";
  if (!user.empty()) f << "BasicAuth " << user << " " << password << "\n";
  // Flushes the config to disk before the child opens it.
  f.close();
  p.process = std::make_unique<ChildProcess>();
  // -d keeps the program in the foreground. If it went to the background, the pid that
  // ChildProcess holds would no longer be the server's.
  p.process->start({"tinyproxy", "-d", "-c", conf});
  if (!waitForPort(p.port)) return std::nullopt;
  return p;
}

std::optional<Peer> startTrojan(const TempDir& dir, const std::string& password, TrojanOptions options) {
  if (!haveProgram("trojan")) return std::nullopt;
  const auto& certs = testCerts();
  if (certs.caCert.empty()) return std::nullopt;
  Peer p;
  // A port of 0 in the options means pick a free one; a fixed port lets a test start a second
  // server where an earlier one was.
  p.port = options.port ? options.port : freePort();
  Json ssl = {{"cert", options.trusted ? certs.serverCert : certs.strangerCert},
              {"key", options.trusted ? certs.serverKey : certs.strangerKey},
              {"key_password", ""}};
  // Both are switched off because TLS can resume from the server's session cache or from a ticket,
  // and either one alone would still allow it.
  if (!options.resumable) {
    ssl["reuse_session"] = false;
    ssl["session_ticket"] = false;
  }
  Json conf = {{"run_type", "server"},
               {"local_addr", "127.0.0.1"},
               {"local_port", p.port},
               {"remote_addr", "127.0.0.1"},
               {"remote_port", freePort()},
               {"password", Json::array({password})},
               {"log_level", 3},
               {"ssl", ssl}};
  std::string path = dir.path("trojan-" + std::to_string(p.port) + ".json");
  std::ofstream(path) << conf.dump();
  p.process = std::make_unique<ChildProcess>();
  p.process->start({"trojan", "-c", path});
  if (!waitForPort(p.port)) return std::nullopt;
  return p;
}

// The file name is fixed, so a second call with the same directory replaces the earlier config.
std::string writeConfig(const TempDir& dir, const Json& config) {
  std::string path = dir.path("tunnel-config.json");
  std::ofstream(path) << config.dump(2);
  return path;
}

// Both local ports are 0, so a test has to read the real ones through httpPort and socksPort.
Json psiphonConfig(const std::string& upstream) {
  Json j = {{"ClientVersion", "98"},
            {"EgressRegion", ""},
            {"EmitBytesTransferred", true},
            {"ListenInterface", ""},
            {"LocalHttpProxyPort", 0},
            {"LocalSocksProxyPort", 0},
            {"PropagationChannelId", "0000000000000000"},
            {"SponsorId", "0000000000000000"},
            {"UseIndistinguishableTLS", true}};
  if (!upstream.empty()) j["UpstreamProxyUrl"] = upstream;
  return j;
}

Json freeNode(const std::string& id, const Json& out) {
  return Json{{"id", id}, {"name", "node " + id}, {"region", "US"}, {"out", out}};
}

// Selects the first node and keeps the given order in the list. With no nodes the selection is an
// empty string.
Json freeConfig(const std::vector<Json>& nodes) {
  // Made an array explicitly, so that an empty list is written as [] and not as null.
  Json list = Json::array();
  for (const auto& n : nodes) list.push_back(n);
  return Json{{"client_version", "98"}, {"free_nodes", list}, {"http_port", 0},
              {"manual_node", ""},      {"mode", "free"},     {"node", nodes.empty() ? "" : nodes[0]["id"]},
              {"ordered", true},        {"region", "US"},     {"socks_port", 0}};
}

}  // namespace velmo::test
