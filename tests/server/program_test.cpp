// The built quenlaris-rendezvous program: its ready line, a real registration against it, the
// state file across a restart, SIGTERM and bad options.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/rendezvous_program.h"
#include "support/tempdir.h"

namespace quenlaris::test {
namespace {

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
};

TEST_F(ProgramTest, ServesRegistrationsKeepsStateAndStopsOnSigterm) {
  const auto state = (dir.path() / "state.json").string();
  const auto key = (dir.path() / "key.der").string();
  const std::vector<std::string> args{"--listen", "127.0.0.1:0", "--relay", "127.0.0.1:0", "--state", state,
                                      "--key", key};
  auto identity = new_identity();
  DeviceId first_id;
  {
    Program program(args);
    auto ready = parse_ready(program.line());
    ASSERT_TRUE(ready.has_value());
    auto client = register_at(ready->rendezvous, identity);
    first_id = client.id;
    EXPECT_EQ(presence(client, {client.id, DeviceId{111111111}}), std::vector<DeviceId>{client.id});
    client.signaling.reset();

    const auto asked = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    auto status = program.wait_exit(5000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
  }
  struct stat st{};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After a restart the same key gets the same ID, even without asking for it.
  Program again(args);
  auto ready = parse_ready(again.line());
  ASSERT_TRUE(ready.has_value());
  auto client = register_at(ready->rendezvous, identity);
  EXPECT_EQ(client.id, first_id);
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(5000ms), 0);
}

TEST_F(ProgramTest, BadOptionsExitWithStatusTwo) {
  const auto broken = (dir.path() / "broken.json").string();
  {
    std::FILE* f = std::fopen(broken.c_str(), "w");
    std::fputs("{not json", f);
    std::fclose(f);
  }
  const auto bad_key = (dir.path() / "bad.key").string();
  {
    std::FILE* f = std::fopen(bad_key.c_str(), "w");
    std::fputs("not a key", f);
    std::fclose(f);
  }
  const std::vector<std::vector<std::string>> cases{
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:70000"},
      {"--relay", "nonsense:1"},
      {"--max-clients", "-3"},
      {"--frobnicate"},
      {"--listen"},
      {"--listen", "127.0.0.1:0", "--no-relay", "--state", broken},
      {"--listen", "127.0.0.1:0", "--no-relay", "--key", bad_key},
  };
  for (const auto& args : cases) {
    Program program(args);
    EXPECT_EQ(program.wait_exit(5000ms), 2) << args[0];
  }
}

}  // namespace
}  // namespace quenlaris::test
