// Address-book sync: a 1,000-entry book synced against the account test server on loopback with a
// copy present and a tenth of the entries changed, beside one health check in the same run (the
// request's own cost); and the merge of two diverged 10,000-entry books without network, beside
// writing and reading the 10,000-record copy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/account_book.h"
#include "core/config.h"
#include "support/account/account_server.h"
#include "support/tempdir.h"

namespace {

namespace account = quenlaris::core::account;
namespace config = quenlaris::core::config;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class F>
double median_ms(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body(i);
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::vector<account::BookEntry> book(int n, int round) {
  std::vector<account::BookEntry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string alias = "Equipo " + std::to_string(i);
    if (i % 10 == round % 10) alias += " (" + std::to_string(round) + ")";
    entries.push_back({"id:" + std::to_string(100000000 + i), alias, std::string("Grupo"), std::nullopt});
  }
  return entries;
}

int sync_bench() {
  quenlaris::test::TempDir tmp;
  auto server = quenlaris::testsupport::account::AccountServer::start(tmp.path() / "ca.pem");
  server->add_account({"bench@example.com", "clave-bench-1", "Bench", false, false});
  ::setenv("QUENLARIS_ACCOUNTS_URL", server->base_url().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  account::ClientOptions options;
  options.ca_file = (tmp.path() / "ca.pem").string();
  auto loaded = config::Config::load_or_create(tmp.path() / "c");
  if (!loaded) return 1;
  config::SharedConfig shared(std::move(*loaded));
  if (!account::login(shared, "bench@example.com", "clave-bench-1", options)) return 1;
  if (!account::sync_book(shared, book(1000, 0), options)) return 1;

  double roundtrip = median_ms(9, [&](int) {
    (void)account::call("GET", server->base_url() + "/salud", std::nullopt, nullptr, options);
  });
  bool ok = true;
  double sync = median_ms(9, [&](int run) { ok = ok && account::sync_book(shared, book(1000, run + 1), options).has_value(); });
  if (!ok) return 1;
  std::printf("account_roundtrip_ms=%.2f\nbook_sync_1k_ms=%.2f\n", roundtrip, sync);
  return 0;
}

void merge_bench() {
  constexpr int kN = 10000;
  account::Copia copia{"o", {}};
  for (int i = 0; i < kN; ++i) {
    copia.registros.push_back({{"id:" + std::to_string(100000000 + i), "Equipo " + std::to_string(i), std::nullopt,
                                std::string("clave-") + std::to_string(i)},
                               1700000000000 + i, i % 50 == 0});
  }
  // The app's side: a tenth renamed, a twentieth removed, a twentieth new.
  std::vector<account::BookEntry> app;
  for (int i = 0; i < kN; ++i) {
    if (i % 20 == 7) continue;
    auto entry = copia.registros[static_cast<std::size_t>(i)].entry;
    if (i % 10 == 3) entry.alias += " nuevo";
    app.push_back(entry);
  }
  for (int i = 0; i < kN / 20; ++i) app.push_back({"ip:10.0." + std::to_string(i) + ":7777", "Nuevo", std::nullopt, std::nullopt});
  std::vector<account::BookEntry> live;
  for (const auto& record : copia.registros) {
    if (!record.borrado) live.push_back(record.entry);
  }
  std::size_t sink = 0;
  double merge = median_ms(9, [&](int) {
    auto records = account::stamp_records(app, copia, 1800000000000);
    sink += records.size() + (account::book_changed(live, app) ? 1 : 0);
  });
  double json = median_ms(9, [&](int) {
    auto parsed = account::parse_copia(account::write_copia(copia));
    sink += parsed ? parsed->registros.size() : 0;
  });
  std::printf("book_merge_10k_ms=%.2f\nbook_json_10k_ms=%.2f\n", merge, json);
  if (sink == 0) std::printf("# nothing merged\n");
}

}  // namespace

int main() {
  merge_bench();
  return sync_bench();
}
