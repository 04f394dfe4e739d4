// The rendezvous program as a child of a benchmark, started on loopback with its ready line read.
#pragma once

#include <signal.h>

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/child_program.h"

namespace bench_rendezvous {

// The program as a child, its ready line read; asked to end when it goes.
struct Program : quenlaris::test::ChildProgram {
  asio::ip::udp::endpoint address;

  explicit Program(std::vector<std::string> args) : ChildProgram(QL_RENDEZVOUS_PROGRAM, std::move(args)) {
    const std::string ready = line();
    std::smatch m;
    if (!std::regex_search(ready, m, std::regex(R"(rendezvous=127\.0\.0\.1:(\d+))"))) {
      std::fprintf(stderr, "program did not start: %s\n", ready.c_str());
      std::exit(1);
    }
    address = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(m[1])));
  }
  ~Program() {
    signal(SIGTERM);
    wait_exit(std::chrono::seconds(30));
  }
  long rss_kib() const { return status_kib("VmRSS"); }
};

}  // namespace bench_rendezvous
