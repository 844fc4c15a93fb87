#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/process.h"
#include "common/thread_name.h"

namespace velmo {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs jobs on the one thread that forks every child, so that PR_SET_PDEATHSIG (tied to the
// forking thread) only fires when the whole process ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: the thread must outlive everything
    return *s;
  }

  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.wait();
  }

 private:
  Spawner() {
    std::thread([this] {
      nameThisThread("child-spawner");
      loop();
    }).detach();
  }

  void loop() {
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
};

struct ForkResult {
  pid_t pid = -1;
  int err = 0;
  int fds[3] = {-1, -1, -1};  // parent ends of stdin, stdout, stderr
};

// Everything the child touches is prepared before fork: after it only async-signal-safe calls.
ForkResult forkExec(const SpawnOptions& o, pid_t parent) {
  ForkResult r;
  std::vector<char*> argv;
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  bool want[3] = {o.pipeStdin, o.pipeStdout, o.pipeStderr};
  int errPipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (auto& p : pipes) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
  };
  for (int i = 0; i < 3; ++i) {
    if (want[i] && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      r.err = errno;
      cleanup();
      return r;
    }
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    r.err = errno;
    cleanup();
    return r;
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    r.err = errno;
    cleanup();
    return r;
  }
  const char* dir = o.workDir.empty() ? nullptr : o.workDir.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the program is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int childEnds[3] = {want[0] ? pipes[0][0] : devnull, want[1] ? pipes[1][1] : devnull,
                        want[2] ? pipes[2][1] : devnull};
    int err = 0;
    for (int i = 0; i < 3 && err == 0; ++i) {
      if (::dup2(childEnds[i], i) < 0) err = errno;
    }
    if (err == 0 && dir && ::chdir(dir) != 0) err = errno;
    if (err == 0) {
      ::execv(argv[0], argv.data());
      err = errno;
    }
    ssize_t ignored = ::write(errPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  int forkErr = errno;
  ::close(devnull);
  closeFd(errPipe[1]);
  if (pid < 0) {
    r.err = forkErr;
    cleanup();
    return r;
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.err = childErr;
    cleanup();
    return r;
  }
  closeFd(pipes[0][0]);
  closeFd(pipes[1][1]);
  closeFd(pipes[2][1]);
  r.pid = pid;
  r.fds[0] = pipes[0][1];
  r.fds[1] = pipes[1][0];
  r.fds[2] = pipes[2][0];
  closeFd(errPipe[0]);
  return r;
}

}  // namespace

Process::~Process() {
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

int Process::takeStdin() {
  std::lock_guard lock(mu_);
  return std::exchange(stdin_, -1);
}

int Process::takeStdout() {
  std::lock_guard lock(mu_);
  return std::exchange(stdout_, -1);
}

int Process::takeStderr() {
  std::lock_guard lock(mu_);
  return std::exchange(stderr_, -1);
}

void Process::kill() {
  // Reaping happens under mu_, so the pid cannot have been reused by another process here.
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

int Process::wait() {
  std::unique_lock lock(mu_);
  if (reaped_) return status_;
  if (waiting_) {
    cv_.wait(lock, [&] { return reaped_; });
    return status_;
  }
  waiting_ = true;
  lock.unlock();
  siginfo_t info{};
  // Wait without reaping, so that kill() never hits a recycled pid.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  lock.lock();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  reaped_ = true;
  waiting_ = false;
  cv_.notify_all();
  return status_;
}

bool Process::waitFor(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (reaped_) return true;
    if (!waiting_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        reaped_ = true;
        cv_.notify_all();
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

bool Process::exited() {
  std::lock_guard lock(mu_);
  return reaped_;
}

Result<std::shared_ptr<Process>> startProcess(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return makeError("fork/exec: no program");
  pid_t parent = ::getpid();
  ForkResult r;
  // A freshly written executable can be briefly held open for writing by a child forked
  // elsewhere in the program (ETXTBSY); that clears as soon as the child execs.
  for (int attempt = 0; attempt < 40; ++attempt) {
    Spawner::instance().run([&] { r = forkExec(options, parent); });
    if (r.err != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (r.pid < 0) {
    return makeError("fork/exec " + options.argv[0] + ": " + std::strerror(r.err));
  }
  std::shared_ptr<Process> p(new Process());
  p->pid_ = r.pid;
  p->stdin_ = r.fds[0];
  p->stdout_ = r.fds[1];
  p->stderr_ = r.fds[2];
  return p;
}

}  // namespace velmo
