#pragma once
// A loopback account server with its own authority, configurations in temporary folders, and the
// log file the secrets checks read back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/account.h"
#include "core/account_book.h"
#include "core/config.h"
#include "core/diag.h"
#include "support/account/account_server.h"
#include "support/tempdir.h"

namespace quenlaris::test::account_fixture {

namespace account = quenlaris::core::account;
namespace config = quenlaris::core::config;
namespace server = quenlaris::testsupport::account;

// One log for the whole program, read back by the tests that check nothing secret was written.
class LogEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    path_ = dir_->path() / "Quenlaris.log";
    ASSERT_TRUE(core::diag::init_file(path_, "info"));
  }
  void TearDown() override { dir_.reset(); }
  static std::string text() { return core::diag::tail(path_, 1u << 22).value_or(""); }

private:
  std::unique_ptr<TempDir> dir_;
  static inline std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::shared_ptr<config::SharedConfig> make_config(const std::filesystem::path& dir) {
  auto loaded = config::Config::load_or_create(dir, {.machine_id = [] { return std::optional<std::string>("m"); }});
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::make_shared<config::SharedConfig>(std::move(*loaded));
}

class AccountTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = server::AccountServer::start(tmp_.path() / "ca.pem");
    server_->add_account({"ana@example.com", "clave-ana-1", "Ana", false, false});
    server_->add_account({"temp@example.com", "temporal-9", "Tomás", false, true});
    server_->add_account({"off@example.com", "clave-off-1", "Off", true, false});
    ::setenv("QUENLARIS_ACCOUNTS_URL", server_->base_url().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    options_.ca_file = (tmp_.path() / "ca.pem").string();
    a_ = make_config(tmp_.path() / "a");
    b_ = make_config(tmp_.path() / "b");
  }
  void TearDown() override {
    server_.reset();
    ::unsetenv("QUENLARIS_ACCOUNTS_URL");
  }

  std::filesystem::path dir_a() const { return tmp_.path() / "a"; }
  std::filesystem::path dir_b() const { return tmp_.path() / "b"; }

  TempDir tmp_;
  std::unique_ptr<server::AccountServer> server_;
  account::ClientOptions options_;
  std::shared_ptr<config::SharedConfig> a_;
  std::shared_ptr<config::SharedConfig> b_;
};

}  // namespace quenlaris::test::account_fixture
