// The address-book sync: the merge rule on its own (stamps, deletions, the changed check), the
// readers of the app's list, the records and the copy, and two configuration folders sharing one
// book through the loopback server.
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "tests/account/fixture.h"

namespace {

using namespace quenlaris::test::account_fixture;
using account::AccountError;
using account::BookEntry;
using account::Copia;
using account::Registro;
using Code = AccountError::Code;
using server::Fault;
using ::testing::HasSubstr;

BookEntry entry(std::string destino, std::string alias, std::optional<std::string> grupo = std::nullopt) {
  return {std::move(destino), std::move(alias), std::move(grupo), std::nullopt};
}

TEST(BookMerge, StampsAgainstTheCopy) {
  Copia copia{"o",
              {
                  {entry("id:1", "Uno"), 100, false},
                  {entry("id:2", "Dos"), 200, false},
                  {entry("id:3", "Tres"), 300, true},    // deleted earlier, still deleted
                  {entry("id:4", "Cuatro"), 400, false}, // removed from the app since
                  {entry("id:5", "Cinco"), 500, true},   // deleted, then a live one after it
                  {entry("id:5", "Cinco"), 550, false},
                  {entry("id:6", "Seis"), 600, true},    // deleted and added again
              }};
  std::vector<BookEntry> app = {entry("id:1", "Uno"), entry("id:2", "Dos nuevo"), entry("id:5", "Cinco"),
                                entry("id:6", "Seis"), entry("id:7", "Siete")};
  auto records = account::stamp_records(app, copia, 9000);
  std::vector<Registro> expected = {
      {entry("id:1", "Uno"), 100, false},   {entry("id:2", "Dos nuevo"), 9000, false},
      {entry("id:5", "Cinco"), 550, false}, {entry("id:6", "Seis"), 9000, false},
      {entry("id:7", "Siete"), 9000, false}, {entry("id:3", "Tres"), 300, true},
      {entry("id:4", "Cuatro"), 9000, true},
  };
  EXPECT_EQ(records, expected);
}

TEST(BookMerge, WithoutACopyEveryEntryIsStampedOne) {
  auto records = account::stamp_records({entry("id:1", "A"), entry("id:2", "B")}, std::nullopt, 9000);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.actualizado, 1);
    EXPECT_FALSE(record.borrado);
  }
}

TEST(BookMerge, ChangedIgnoresOrderButNotContent) {
  std::vector<BookEntry> app = {entry("id:1", "A"), entry("id:2", "B")};
  EXPECT_FALSE(account::book_changed({entry("id:2", "B"), entry("id:1", "A")}, app));
  EXPECT_TRUE(account::book_changed({entry("id:1", "A")}, app));
  EXPECT_TRUE(account::book_changed({entry("id:1", "A"), entry("id:2", "B", "")}, app));  // "" differs from none
  EXPECT_FALSE(account::book_changed({}, {}));
}

TEST(BookMerge, TenThousandEntriesMergeWithoutNestedScans) {
  // Correctness at size; the time is a benchmark figure.
  Copia copia{"o", {}};
  std::vector<BookEntry> app;
  for (int i = 0; i < 10000; ++i) {
    copia.registros.push_back({entry("id:" + std::to_string(i), "n" + std::to_string(i)), i, false});
    if (i % 10 != 0) app.push_back(entry("id:" + std::to_string(i), i % 7 == 0 ? "cambiado" : "n" + std::to_string(i)));
  }
  auto records = account::stamp_records(app, copia, 99999);
  ASSERT_EQ(records.size(), 10000u);
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Registro& r) { return r.borrado; }), 1000);
}

TEST(BookReaders, AppListFaultsAreDescribed) {
  struct Case {
    const char* text;
    const char* fault;  // nullptr: read
  };
  const Case cases[] = {
      {R"( [{"destino":"id:1","alias":"A","otro":1}] )", nullptr},
      {R"([{"destino":"id:1","alias":"A","grupo":null,"clave_publica":"k"}])", nullptr},
      {R"({"destino":"id:1"})", "invalid type: map, expected a sequence"},
      {R"([{"destino":"id:1"}])", "missing field `alias`"},
      {R"([{"destino":"id:1","alias":"A","alias":"B"}])", "duplicate field `alias`"},
      {R"([{"destino":1,"alias":"A"}])", "invalid type: integer `1`, expected a string"},
      {R"([] x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto parsed = account::parse_app_book(c.text);
    if (c.fault == nullptr) {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_THAT(parsed.error(), ::testing::StartsWith(c.fault));
      EXPECT_THAT(parsed.error(), HasSubstr(" at line 1 column "));
    }
  }
}

TEST(BookReaders, RecordStampsAreSigned64BitIntegers) {
  struct Case {
    const char* stamp;
    bool read;
  };
  const Case cases[] = {{"0", true}, {"-5", true}, {"9223372036854775807", true}, {"-9223372036854775808", true},
                        {"9223372036854775808", false}, {"1.0", false}, {"1e3", false}, {"\"1\"", false}};
  for (const auto& c : cases) {
    std::string text = std::string(R"({"propietario":"o","registros":[{"destino":"d","actualizado":)") + c.stamp + "}]}";
    auto copia = account::parse_copia(text);
    EXPECT_EQ(copia.has_value(), c.read) << c.stamp;
    if (copia) {
      EXPECT_EQ(copia->registros[0].entry.alias, "");  // an absent alias reads as ""
    }
  }
  EXPECT_FALSE(account::parse_copia(R"({"propietario":"o","registros":[]} x)"));
}

class BookSyncTest : public AccountTest {
protected:
  void SetUp() override {
    AccountTest::SetUp();
    ASSERT_TRUE(account::login(*a_, "ana@example.com", "clave-ana-1", options_));
    ASSERT_TRUE(account::login(*b_, "ana@example.com", "clave-ana-1", options_));
  }
  std::expected<account::SyncResult, AccountError> sync(config::SharedConfig& cfg, const std::vector<BookEntry>& list) {
    return account::sync_book(cfg, list, options_);
  }
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }
};

TEST_F(BookSyncTest, TwoMachinesShareOneBook) {
  auto casa = entry("id:111111111", "Casa");
  auto oficina = entry("ip:10.0.0.2:7777", "Oficina", "Trabajo");
  auto first = sync(*a_, {casa, oficina});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->changed);
  EXPECT_EQ(first->version, 1);

  // B's first sync sends nothing of its own and receives both.
  auto b_first = sync(*b_, {});
  ASSERT_TRUE(b_first);
  EXPECT_TRUE(b_first->changed);
  EXPECT_EQ(b_first->entries, (std::vector<BookEntry>{casa, oficina}));

  // A deletes the office; B, still listing it, loses it to the newer deletion.
  tick();
  ASSERT_TRUE(sync(*a_, {casa}));
  auto b_second = sync(*b_, {casa, oficina});
  ASSERT_TRUE(b_second);
  EXPECT_TRUE(b_second->changed);
  EXPECT_EQ(b_second->entries, std::vector<BookEntry>{casa});

  // B renames the house; A receives the new alias.
  tick();
  auto renamed = entry("id:111111111", "Casa de campo");
  ASSERT_TRUE(sync(*b_, {renamed}));
  auto a_third = sync(*a_, {casa});
  ASSERT_TRUE(a_third);
  EXPECT_TRUE(a_third->changed);
  EXPECT_EQ(a_third->entries, std::vector<BookEntry>{renamed});

  // The office added again comes back live for both.
  tick();
  auto back = sync(*a_, {renamed, oficina});
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->changed);
  auto b_back = sync(*b_, {renamed});
  ASSERT_TRUE(b_back);
  EXPECT_EQ(b_back->entries, (std::vector<BookEntry>{renamed, oficina}));
}

TEST_F(BookSyncTest, ACopyOfAnotherOwnerCountsAsAbsent) {
  ASSERT_TRUE(sync(*a_, {entry("id:1", "A")}));
  auto text = read_file(dir_a() / "account-book.json");
  EXPECT_THAT(text, ::testing::StartsWith(R"({"propietario":"ana@example.com@)"));
  write_file(dir_a() / "account-book.json",
             R"({"propietario":"otra@example.com@x","registros":[{"destino":"id:1","alias":"A","actualizado":5}]})");
  server_->clear_requests();
  ASSERT_TRUE(sync(*a_, {entry("id:1", "A")}));
  auto sent = nlohmann::json::parse(server_->requests().back().body);
  EXPECT_EQ(sent["entradas"][0]["actualizado"], 1);
  EXPECT_EQ(sent["entradas"][0].size(), 6u);
}

TEST_F(BookSyncTest, BadRepliesLeaveTheCopyAsItWas) {
  ASSERT_TRUE(sync(*a_, {entry("id:1", "A")}));
  std::string before = read_file(dir_a() / "account-book.json");
  for (Fault fault : {Fault::BadRecord, Fault::NoEntradas}) {
    server_->set_fault("/libreta", fault);
    auto result = sync(*a_, {entry("id:1", "A"), entry("id:2", "B")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Code::Servidor);
    EXPECT_THAT(result.error().payload(), ::testing::StartsWith("libreta ilegible: missing field `"));
    EXPECT_EQ(read_file(dir_a() / "account-book.json"), before);
  }
  for (Fault fault : {Fault::VersionFraction, Fault::VersionString}) {
    server_->set_fault("/libreta", fault);
    auto result = sync(*a_, {entry("id:1", "A")});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->version, 0);
  }
}

TEST_F(BookSyncTest, ConcurrentSyncsRunOneAfterAnother) {
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      auto& cfg = i % 2 == 0 ? *a_ : *b_;
      return sync(cfg, {entry("id:" + std::to_string(i), "x")}).has_value();
    }));
  }
  for (auto& run : runs) EXPECT_TRUE(run.get());
  // Each copy is whole and readable.
  EXPECT_TRUE(account::parse_copia(read_file(dir_a() / "account-book.json")));
  EXPECT_TRUE(account::parse_copia(read_file(dir_b() / "account-book.json")));
}

TEST_F(BookSyncTest, ASecondSyncWaitsForTheFirst) {
  // The first sync's request is held by the server until its limit; the second, started while the
  // first waits, must not reach the server or finish before the first has given up.
  server_->set_fault("/libreta", Fault::Hang);
  account::ClientOptions short_limit = options_;
  short_limit.timeout = std::chrono::milliseconds(600);
  auto first = std::async(std::launch::async, [&] {
    auto result = account::sync_book(*a_, {entry("id:1", "A")}, short_limit);
    return std::make_pair(result.has_value(), std::chrono::steady_clock::now());
  });
  while (server_->count("POST", "/libreta") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server_->clear_faults();
  auto second = std::async(std::launch::async, [&] {
    auto result = account::sync_book(*b_, {entry("id:2", "B")}, options_);
    return std::make_pair(result.has_value(), std::chrono::steady_clock::now());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_->count("POST", "/libreta"), 1u);
  auto [first_ok, first_end] = first.get();
  auto [second_ok, second_end] = second.get();
  EXPECT_FALSE(first_ok);
  EXPECT_TRUE(second_ok);
  EXPECT_LT(first_end, second_end);
}

TEST_F(BookSyncTest, AnExpiredTokenLogsOut) {
  ASSERT_TRUE(sync(*b_, {}));
  server_->expire_tokens("ana@example.com");
  auto result = sync(*b_, {entry("id:1", "A")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AccountError(Code::SesionCaducada));
  EXPECT_FALSE(std::filesystem::exists(dir_b() / "account.json"));
  EXPECT_FALSE(account::status(*b_).logged_in);
}

}  // namespace
