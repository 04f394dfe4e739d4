// The built quenlaris-rendezvous program as a child of a test, and real clients against it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "rendezvous/rendezvous_fixture.h"
#include "support/tempdir.h"

namespace quenlaris::test {

// The program as a child process with its standard output on a pipe.
class Program {
 public:
  // `env`: the child's whole environment when given ("NAME=value" each), else the test's.
  explicit Program(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // Everything the child needs is made before fork: the test process has threads, and only
    // async-signal-safe calls are allowed in the child.
    std::string path = QL_RENDEZVOUS_PROGRAM;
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
    pid_ = ::fork();
    if (pid_ == 0) {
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
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The first line on standard output ("" at its end).
  std::string line() {
    std::string text;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

  // The exit status within `wait`, or nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM": the peak), 0 when unreadable.
  long status_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

struct Ready {
  udp::endpoint rendezvous;
  std::optional<udp::endpoint> relay;  // none with --no-relay
};

inline std::optional<Ready> parse_ready(const std::string& line) {
  std::smatch m;
  static const std::regex form(R"(rendezvous=127\.0\.0\.1:(\d+) relay=(?:127\.0\.0\.1:(\d+)|off))");
  if (!std::regex_match(line, m, form)) return std::nullopt;
  Ready ready{loopback(static_cast<unsigned short>(std::stoi(m[1]))), std::nullopt};
  if (m[2].matched) ready.relay = loopback(static_cast<unsigned short>(std::stoi(m[2])));
  return ready;
}

class ProgramTest : public RendezvousTest {
 protected:
  TempDir dir;

  TestClient register_at(const udp::endpoint& address, std::shared_ptr<crypto::identity::Identity> identity,
                         std::optional<DeviceId> saved = std::nullopt) {
    auto c = connect_client(std::move(identity), saved, {}, {}, address);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) std::abort();
    return std::move(*c);
  }

  // The refusal code of a registration that the server refused, nullopt when it was accepted.
  std::optional<rv::RendezvousError> refusal_at(const udp::endpoint& address,
                                                std::shared_ptr<crypto::identity::Identity> identity,
                                                std::optional<DeviceId> saved = std::nullopt) {
    auto c = connect_client(std::move(identity), saved, {}, {}, address);
    if (c) return std::nullopt;
    EXPECT_TRUE(c.error().refusal.has_value()) << c.error().message();
    return c.error().refusal.value_or(rv::RendezvousError::Internal);
  }

  // Asks the program to end and waits for a clean exit.
  static void stop(Program& program) {
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(10'000ms), 0);
  }
};

}  // namespace quenlaris::test
