// The built quenlaris-rendezvous program as a child of a test, and real clients against it.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "rendezvous/rendezvous_fixture.h"
#include "support/child_program.h"
#include "support/tempdir.h"

namespace quenlaris::test {

// The rendezvous program as a child process with its standard output on a pipe.
class Program : public ChildProgram {
 public:
  // `env`: the child's whole environment when given ("NAME=value" each), else the test's.
  explicit Program(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt)
      : ChildProgram(QL_RENDEZVOUS_PROGRAM, std::move(args), std::move(env)) {}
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

  // Asks the program to end and waits for its clean exit: a program writing out and freeing a
  // large state takes its time under a sanitizer, and the next one must not start beside it.
  static void stop(Program& program) {
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0);
  }
};

}  // namespace quenlaris::test
