// A built program run as a child of a test or a benchmark: its standard output on a pipe read a
// line at a time, its standard error dropped, its exit status and memory readable.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenlaris::test {

// In a child just after fork (async-signal-safe): it dies with its caller, however that ends (a
// benchmark interrupted, a test aborted), and takes signals even when the caller blocks them to
// wait for them on one thread. False when the caller is already gone: the child should end.
inline bool tie_to_caller(pid_t caller) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != caller) return false;
  sigset_t none;
  sigemptyset(&none);
  return ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

class ChildProgram {
 public:
  // `env`: the child's whole environment when given ("NAME=value" each), else the caller's. The
  // sanitizers' options go with it either way: they are the run's, not the program's, and a
  // sanitized child without them stops at the first report its caller's run turned off.
  ChildProgram(std::string path, std::vector<std::string> args,
               std::optional<std::vector<std::string>> env = std::nullopt) {
    if (env) {
      for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env->push_back(std::string(name) + "=" + value);
      }
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // Everything the child needs is made before fork: the caller has threads, and only
    // async-signal-safe calls are allowed in the child.
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
      for (auto& e : *env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!tie_to_caller(parent)) ::_exit(127);
      ::dup2(out[1], 1);
      if (devnull >= 0) ::dup2(devnull, 2);
      if (env)
        ::execve(path.c_str(), argv.data(), envp.data());
      else
        ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    ::close(out[1]);
    out_ = out[0];
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  // One still running is killed.
  ~ChildProgram() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line on standard output ("" at its end).
  std::string line() {
    std::string text;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

  // The exit status once the program has ended (128 + the signal for one killed by a signal): for
  // an end that is sure to come, however long a busy machine makes it take.
  int wait_exit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) std::abort();
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The exit status within `wait` (128 + the signal for one killed by a signal), or nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM": the peak), 0 when unreadable.
  long status_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string text;
    while (std::getline(status, text))
      if (text.rfind(field + ":", 0) == 0) return std::stol(text.substr(field.size() + 1));
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

}  // namespace quenlaris::test
