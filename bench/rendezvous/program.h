// The rendezvous program as a child of a benchmark, started on loopback with its ready line read.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace bench_rendezvous {

// The program as a child, its ready line read.
struct Program {
  pid_t pid = -1;
  asio::ip::udp::endpoint address;

  explicit Program(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    std::string path = QL_RENDEZVOUS_PROGRAM;
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(devnull, 2);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(devnull);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(rendezvous=127\.0\.0\.1:(\d+))"))) {
      std::fprintf(stderr, "program did not start: %s\n", line.c_str());
      std::exit(1);
    }
    address = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(m[1])));
  }
  ~Program() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }
};

}  // namespace bench_rendezvous
