// The account model's timings and its guards, over a fake core of controllable latency.
#include <QElapsedTimer>
#include <QTest>

#include "app/models/account_model.h"
#include "fake_ql/fake_ql.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;

namespace {

const char* kLoggedIn =
    R"({"ok":true,"logged_in":true,"email":"ana@ejemplo.es","name":"Ana","must_change_password":false,"server":"cuentas.prueba","other_server":null})";
const char* kLoggedOut =
    R"({"ok":true,"logged_in":false,"email":"","name":"","must_change_password":false,"server":"cuentas.prueba"})";

SavedConnection entry(const char* alias, uint32_t id) {
    SavedConnection s;
    s.id = QUuid::createUuid();
    s.alias = QString::fromUtf8(alias);
    s.target = ConnectionTarget::byID(id);
    return s;
}

}  // namespace

class AccountTest : public QObject {
    Q_OBJECT
    std::shared_ptr<Core> core_;
    std::shared_ptr<MemorySecretStore> secrets_;
    std::unique_ptr<ConnectionsStore> store_;

    std::unique_ptr<AccountModel> model(int debounceMs = 300) {
        return std::make_unique<AccountModel>(core_, store_.get(), AccountTimings{debounceMs, 600000});
    }

private slots:
    void init() {
        apptest::privateHome();
        fake::reset();
        core_ = Core::create();
        secrets_ = std::make_shared<MemorySecretStore>();
        auto settings = std::make_shared<QSettings>(QString(), QSettings::IniFormat);
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + "/cuenta.conf");
        settings = std::make_shared<QSettings>(qEnvironmentVariable("XDG_CONFIG_HOME") + "/cuenta.conf", QSettings::IniFormat);
        store_ = std::make_unique<ConnectionsStore>(settings, secrets_);
    }

    void loggedOutNeverSyncs() {
        auto m = model();
        store_->upsert(entry("a", 111111111), std::nullopt);
        QTest::qWait(500);
        QCOMPARE(fake::count("ql_account_status"), 1);
        QCOMPARE(fake::count("ql_account_sync"), 0);
        QVERIFY(!m->syncing());
    }

    void editsAreDebounced() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        auto m = model(300);
        QTRY_COMPARE(fake::count("ql_account_sync"), 1);  // the first sync at creation
        QTRY_VERIFY(!m->syncing());
        // Edits 100 ms apart, each putting the 300 ms sync back. What a busy machine's late timers
        // may stretch is measured, never assumed: the sync must not go out between edits that
        // came closer than the delay (less a coarse timer's 5 % and a margin), and never before
        // the delay after the last edit.
        constexpr qint64 kCloser = 270;
        QElapsedTimer clock;
        clock.start();
        qint64 previous = -1, lastEdit = 0;
        bool close = true;
        for (const char* alias : {"a", "b", "c"}) {
            lastEdit = clock.elapsed();
            store_->upsert(entry(alias, 111111111), std::nullopt);
            if (previous >= 0 && clock.elapsed() - previous >= kCloser) close = false;
            previous = lastEdit;
            QTest::qWait(100);
        }
        QTest::qWait(50);
        if (close && clock.elapsed() - lastEdit < kCloser) QCOMPARE(fake::count("ql_account_sync"), 1);
        QTRY_COMPARE(fake::count("ql_account_sync"), 2);
        QVERIFY(clock.elapsed() - lastEdit >= kCloser);
        QTest::qWait(400);
        QCOMPARE(fake::count("ql_account_sync"), 2);
        // The request carries the saved computers in the server's form.
        QVERIFY(fake::callsOf("ql_account_sync").back().args[0].find("\"destino\":\"id:111111111\"") != std::string::npos);
    }

    void editDuringSyncIsNotAdoptedOver() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        const auto local = entry("Local", 111111111);
        store_->upsert(local, std::nullopt);
        fake::script("ql_account_sync",
                     fake::Answer::ofText(R"({"ok":true,"entries":[{"destino":"id:999999999","alias":"Servidor","grupo":null,"clave_publica":null}],"changed":true,"version":2})")
                         .after(400));
        auto m = model(300);
        QTRY_VERIFY(m->syncing());
        store_->upsert(entry("Editado durante", 222222222), QStringLiteral("clave"));
        QTRY_VERIFY(!m->syncing());
        QCOMPARE(store_->saved().size(), size_t(2));  // not replaced by the server's list
        QVERIFY(m->lastSync().has_value());
        QTRY_COMPARE(fake::count("ql_account_sync"), 2);  // and sent again
        QVERIFY(fake::callsOf("ql_account_sync").back().args[0].find("id:222222222") != std::string::npos);
    }

    void adoptsWhenNothingMoved() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        store_->upsert(entry("Local", 111111111), QStringLiteral("x"));
        fake::script("ql_account_sync",
                     fake::Answer::ofText(R"({"ok":true,"entries":[{"destino":"id:999999999","alias":"Servidor","grupo":null,"clave_publica":null}],"changed":true,"version":2})"));
        auto m = model();
        QTRY_COMPARE(store_->saved().size(), size_t(1));
        QTRY_COMPARE(store_->saved()[0].alias, QStringLiteral("Servidor"));
        QVERIFY(secrets_->items.isEmpty());
        QTest::qWait(500);
        QCOMPARE(fake::count("ql_account_sync"), 1);  // an adoption schedules nothing
    }

    void failedFinalSyncStopsLogout() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        store_->upsert(entry("Sin enviar", 111111111), QStringLiteral("clave"));
        auto m = model();
        QTRY_COMPARE(fake::count("ql_account_sync"), 1);
        QTRY_VERIFY(!m->syncing());
        fake::script("ql_account_sync", fake::Answer::ofText(R"({"ok":false,"error":"red","mensaje":"sin conexión con el servidor"})"));
        std::optional<std::optional<QString>> result;
        m->logout([&](std::optional<QString> e) { result = e; });
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, std::optional<QString>("sin conexión con el servidor"));
        QCOMPARE(fake::count("ql_account_logout"), 0);
        QCOMPARE(store_->saved().size(), size_t(1));
        QCOMPARE(secrets_->items.size(), 1);
        QCOMPARE(m->syncError(), std::optional<QString>("sin conexión con el servidor"));
    }

    void logoutWaitsForARunningSyncAndClears() {
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        store_->upsert(entry("Local", 111111111), QStringLiteral("clave"));
        fake::script("ql_account_sync",
                     fake::Answer::ofText(R"({"ok":true,"entries":[{"destino":"id:999999999","alias":"Tardío","grupo":null,"clave_publica":null}],"changed":true,"version":2})")
                         .after(400));
        auto m = model();
        QTRY_VERIFY(m->syncing());
        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedOut));
        bool done = false;
        m->logout([&](std::optional<QString> e) {
            QVERIFY(!e.has_value());
            done = true;
        });
        QTRY_VERIFY(done);
        QCOMPARE(fake::count("ql_account_logout"), 1);
        QVERIFY(store_->saved().empty());
        QVERIFY(secrets_->items.isEmpty());
        QVERIFY(!m->lastSync().has_value());
        QVERIFY(!m->status().loggedIn);
        QTest::qWait(300);
        QVERIFY(store_->saved().empty());
    }

    void loginRefusedDoesNotSync() {
        auto m = model();
        fake::script("ql_account_login", fake::Answer::ofText(R"({"ok":false,"error":"credenciales","mensaje":"correo o contraseña incorrectos"})").after(100));
        std::optional<std::optional<QString>> result;
        m->login("ana@ejemplo.es", "mala", [&](std::optional<QString> e) { result = e; });
        QVERIFY(!result.has_value());  // answered later, on the main thread
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, std::optional<QString>("correo o contraseña incorrectos"));
        QCOMPARE(fake::count("ql_account_status"), 2);
        QCOMPARE(fake::count("ql_account_sync"), 0);
        // The blocking call ran on another thread.
        QVERIFY(fake::callsOf("ql_account_login")[0].thread != std::this_thread::get_id());

        fake::setDefault("ql_account_status", fake::Answer::ofText(kLoggedIn));
        result.reset();
        m->login("ana@ejemplo.es", "buena", [&](std::optional<QString> e) { result = e; });
        QTRY_VERIFY(result.has_value());
        QVERIFY(!result->has_value());
        QVERIFY(m->status().loggedIn);
        QCOMPARE(m->status().name, QStringLiteral("Ana"));
        QCOMPARE(fake::count("ql_account_sync"), 1);
    }
};

APP_TEST(AccountTest)
#include "test_account.moc"
