#pragma once
// An app model over the fake C library with the address book's store filled in as a test needs:
// signed in or not, in-memory passwords with a read-error mode, no account sync.
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <memory>

#include "app/models/app_model.h"
#include "app/models/core.h"
#include "fake_ql/fake_ql.h"
#include "support.h"

namespace apptest {

inline const char* kSignedIn =
    R"({"ok":true,"logged_in":true,"email":"ana@ejemplo.es","name":"Ana","must_change_password":false,"server":"cuentas.prueba","other_server":null})";
inline const char* kMustChange =
    R"({"ok":true,"logged_in":true,"email":"ana@ejemplo.es","name":"Ana","must_change_password":true,"server":"cuentas.prueba","other_server":null})";

// Passwords in memory whose reads can be made to fail while writes still work, and whose next
// call can be made to answer late: it waits in a local event loop, as the keyring does (queued
// work runs meanwhile), until answer().
struct FlakySecrets : quenlaris::app::MemorySecretStore {
    bool readFails = false;
    bool nextLate = false;
    int lateCalls = 0;
    QEventLoop* waiting = nullptr;

    void answer() {
        if (waiting) waiting->quit();
    }
    std::expected<std::optional<QString>, quenlaris::app::KeyringError> read(const QString& account) override {
        waitIfLate();
        if (readFails) return std::unexpected(quenlaris::app::KeyringError{"llavero bloqueado"});
        return MemorySecretStore::read(account);
    }
    std::expected<void, quenlaris::app::KeyringError> setPassword(const QString& password, const QString& account) override {
        waitIfLate();
        return MemorySecretStore::setPassword(password, account);
    }
    std::expected<void, quenlaris::app::KeyringError> remove(const QString& account) override {
        waitIfLate();
        return MemorySecretStore::remove(account);
    }

private:
    void waitIfLate() {
        if (!nextLate) return;
        nextLate = false;
        ++lateCalls;
        QEventLoop loop;
        waiting = &loop;
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        waiting = nullptr;
    }
};

struct BookFixture {
    std::shared_ptr<FlakySecrets> secrets = std::make_shared<FlakySecrets>();
    std::shared_ptr<QSettings> settings;
    std::unique_ptr<quenlaris::app::AppModel> model;

    QString settingsPath() const { return qEnvironmentVariable("XDG_CONFIG_HOME") + "/libreta.conf"; }

    // A fresh model; `status` is the account's status reply.
    void start(const char* status = kSignedIn) {
        model.reset();
        privateHome();
        fake::reset();
        QFile::remove(settingsPath());
        secrets = std::make_shared<FlakySecrets>();
        fake::setDefault("ql_account_status", fake::Answer::ofText(status));
        reopen();
    }
    // A new model over the same settings file and passwords.
    void reopen() {
        model.reset();
        settings = std::make_shared<QSettings>(settingsPath(), QSettings::IniFormat);
        quenlaris::app::AppModelOptions o;
        o.directPort = 40124;
        o.settings = settings;
        o.secrets = secrets;
        o.systemEvents = std::make_shared<FakeSystemEvents>();
        o.alerts = std::make_shared<RecordingAlerts>();
        o.approvals = std::make_shared<ScriptedApprovals>();
        o.interfaces = [] { return std::vector<quenlaris::app::LocalAddress::InterfaceAddress>{}; };
        o.accountTimings.debounceMs = 3600000;
        o.accountTimings.periodMs = 3600000;
        model = std::make_unique<quenlaris::app::AppModel>(o);
    }
    quenlaris::app::ConnectionsStore& store() { return *model->connections(); }

    quenlaris::app::SavedConnection add(const QString& alias, quenlaris::app::ConnectionTarget target,
                                        std::optional<QString> group = std::nullopt,
                                        std::optional<QString> password = std::nullopt) {
        quenlaris::app::SavedConnection s;
        s.id = QUuid::createUuid();
        s.alias = alias;
        s.target = std::move(target);
        s.group = std::move(group);
        (void)store().upsert(s, password);
        for (const auto& e : store().saved()) {
            if (e.id == s.id) return e;
        }
        return s;
    }
    quenlaris::app::SavedConnection byID(const QString& alias, uint32_t id, std::optional<QString> group = std::nullopt,
                                         std::optional<QString> password = std::nullopt) {
        return add(alias, quenlaris::app::ConnectionTarget::byID(id), std::move(group), std::move(password));
    }
};

}  // namespace apptest
