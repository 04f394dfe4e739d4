// Start-up, the session operations, the approval hook, wake and provisioning links, and the
// permission polling, over the fake C library.
#include <QTest>

#include "app/models/app_model.h"
#include "app/ui/address_book/texts.h"
#include "app/ui/app_language.h"
#include "app/models/permission_state.h"
#include "fake_ql/fake_ql.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;

class AppModelTest : public QObject {
    Q_OBJECT
    std::shared_ptr<apptest::RecordingAlerts> alerts_;
    std::shared_ptr<apptest::ScriptedApprovals> approvals_;
    std::shared_ptr<apptest::FakeSystemEvents> events_;
    std::shared_ptr<MemorySecretStore> secrets_;

    AppModelOptions options() {
        AppModelOptions o;
        o.directPort = 40123;
        o.settings = std::make_shared<QSettings>(qEnvironmentVariable("XDG_CONFIG_HOME") + "/modelo.conf", QSettings::IniFormat);
        o.secrets = secrets_;
        o.systemEvents = events_;
        o.alerts = alerts_;
        o.approvals = approvals_;
        o.interfaces = [] {
            return std::vector<LocalAddress::InterfaceAddress>{{"eth0", true, false, true, "192.0.2.10"},
                                                               {"lo", true, true, true, "127.0.0.1"}};
        };
        return o;
    }

private slots:
    void init() {
        apptest::privateHome();
        QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + "/modelo.conf");
        fake::reset();
        alerts_ = std::make_shared<apptest::RecordingAlerts>();
        approvals_ = std::make_shared<apptest::ScriptedApprovals>();
        events_ = std::make_shared<apptest::FakeSystemEvents>();
        secrets_ = std::make_shared<MemorySecretStore>();
    }

    void startupOrder() {
        AppModel model(options());
        QVERIFY(model.core());
        QVERIFY(!model.startupError());
        const std::vector<std::string> expected{
            "ql_log_init_file", "ql_core_new", "ql_core_public_key", "ql_core_fingerprint", "ql_core_device_name",
            "ql_core_os",
            // host controller
            "ql_host_session_password", "ql_host_has_unattended_password", "ql_settings_password_is_default",
            "ql_host_allow_passwordless",
            // contacts, account status, server, rendezvous, listener
            "ql_contacts_json", "ql_account_status", "ql_rendezvous_server", "ql_rendezvous_has_server",
            "ql_rendezvous_start", "ql_rendezvous_device_id", "ql_host_direct_enabled", "ql_host_start"};
        QCOMPARE(fake::callNames(), expected);
        QCOMPARE(fake::callsOf("ql_core_new")[0].args[0], std::string("<null>"));
        QCOMPARE(fake::callsOf("ql_host_start")[0].args[0], std::string("40123"));
        QCOMPARE(model.core()->fingerprint(), QStringLiteral("AAAA-BBBB-CCCC-DDDD-EEEE"));
        QCOMPARE(model.core()->logPath(), std::optional<QString>("/tmp/quenlaris-prueba.log"));
        QCOMPARE(fake::outstandingTexts(), 0);
        QCOMPARE(model.localAddresses().size(), size_t(1));
        QCOMPARE(model.localAddresses()[0].address, QStringLiteral("192.0.2.10"));
    }

    void directDisabledStartsNoListener() {
        fake::setDefault("ql_host_direct_enabled", fake::Answer::ofBool(false));
        fake::setDefault("ql_core_fingerprint", fake::Answer::ofNull());
        AppModel model(options());
        QCOMPARE(fake::count("ql_host_start"), 0);
        QCOMPARE(fake::count("ql_rendezvous_start"), 1);
        QCOMPARE(model.core()->fingerprint(), QString());
    }

    void failedCore_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown");
        QTest::newRow("con error") << "la configuración está dañada" << "la configuración está dañada";
        QTest::newRow("sin error") << "" << "error desconocido";
    }
    void failedCore() {
        QFETCH(QString, error);
        QFETCH(QString, shown);
        // The empty text stands for an empty last-error slot.
        fake::setDefault("ql_core_new", fake::Answer::failing(error.toStdString()));
        AppModel model(options());
        QVERIFY(!model.core());
        QCOMPARE(model.startupError(), std::optional<QString>(shown));
        QCOMPARE(fake::callNames(), (std::vector<std::string>{"ql_log_init_file", "ql_core_new"}));
        QVERIFY(model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control) == nullptr);
    }

    void sessionOperations() {
        AppModel model(options());
        SavedConnection saved;
        saved.id = QUuid::createUuid();
        saved.alias = "Guardado";
        saved.target = ConnectionTarget::byID(123456789);
        model.connections()->upsert(saved, std::nullopt);
        fake::reset();

        QSignalSpy listed(&model, &AppModel::sessionsChanged);
        ViewerSession* first = model.openSessionByID(123456789, QStringLiteral("clave"), ViewerSession::Mode::Control);
        QVERIFY(first != nullptr);
        QCOMPARE(first->estadoParaMenu(), QStringLiteral("conectando…"));
        // The name the person saved titles the session.
        QCOMPARE(first->title(), QStringLiteral("Guardado"));
        ViewerSession* again = model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::View);
        QCOMPARE(again, first);
        QVERIFY(first->alreadyOpenNotice());
        QCOMPARE(fake::count("ql_session_connect_by_id"), 1);
        QCOMPARE(fake::callsOf("ql_session_connect_by_id")[0].args,
                 (std::vector<std::string>{"123456789", "<texto>", "0"}));
        // Not a recent one before it is reached.
        QVERIFY(model.connections()->recents().empty());
        QCOMPARE(listed.count(), 1);
        // Appended before the connection started (a new session first reads the default quality).
        const auto names = fake::callNames();
        QCOMPARE(names.at(0), std::string("ql_viewer_default_quality"));
        QCOMPARE(names.at(1), std::string("ql_session_connect_by_id"));

        // The core's events move the session; the host's name titles it and its address is kept.
        const QlSession* handle = fake::sessions()[0].handle;
        fake::setPeerIP(const_cast<QlSession*>(handle), "203.0.113.77");
        fake::fireViewer(const_cast<QlSession*>(handle), QL_VIEWER_CONNECTED, 1, "oficina-pc\nlinux 6");
        fake::fireViewer(const_cast<QlSession*>(handle), QL_VIEWER_AUTH, QL_AUTH_PENDING_APPROVAL, nullptr);
        QTRY_COMPARE(first->estadoParaMenu(), QStringLiteral("esperando que acepten"));
        QCOMPARE(first->hostName(), QStringLiteral("oficina-pc"));
        QCOMPARE(first->title(), QStringLiteral("Guardado"));
        QVERIFY(model.connections()->recents().empty());
        fake::fireViewer(const_cast<QlSession*>(handle), QL_VIEWER_STARTED, 0, nullptr);
        QTRY_COMPARE(first->estadoParaMenu(), QString());
        // Reached: now it is a recent connection, once.
        QCOMPARE(model.connections()->recents().size(), size_t(1));
        // The address is read once the session has started.
        QCOMPARE(model.connections()->saved()[0].lastIP, std::optional<QString>("203.0.113.77"));

        // A failed session is not live: the same ID opens a second one.
        fake::fireViewer(const_cast<QlSession*>(handle), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_HOST_REVOKED, "revocada");
        QTRY_VERIFY(!first->live());
        ViewerSession* second = model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control);
        QVERIFY(second != first);
        QCOMPARE(model.sessions().size(), size_t(2));

        // Direct sessions: the same address is the same peer unless another key is pinned.
        ViewerSession* d1 = model.openSession(ConnectionTarget::direct("10.0.0.5:7777", "K1"), std::nullopt, ViewerSession::Mode::Control);
        QCOMPARE(model.openSession(ConnectionTarget::direct("10.0.0.5:7777", ""), std::nullopt, ViewerSession::Mode::Control), d1);
        QCOMPARE(model.openSession(ConnectionTarget::direct("10.0.0.5:7777", "K1"), std::nullopt, ViewerSession::Mode::Control), d1);
        ViewerSession* d2 = model.openSession(ConnectionTarget::direct("10.0.0.5:7777", "K2"), std::nullopt, ViewerSession::Mode::Control);
        QVERIFY(d2 != d1);
        QVERIFY(model.openSession(ConnectionTarget::direct("10.0.0.5:7778", ""), std::nullopt, ViewerSession::Mode::Control) != d1);
        QCOMPARE(fake::count("ql_session_connect"), 3);
        QCOMPARE(fake::callsOf("ql_session_connect")[0].args[1], std::string("K1"));
        QCOMPARE(fake::callsOf("ql_session_connect")[2].args[1], std::string("<null>"));

        // Closing frees the handle first, then the list forgets the session.
        const QUuid id = d1->id();
        const int freedBefore = fake::count("ql_session_free");
        model.closeSession(id);
        QCOMPARE(fake::count("ql_session_free"), freedBefore + 1);
        QVERIFY(model.session(id) == nullptr);
        model.closeSession(QUuid::createUuid());
        QCOMPARE(model.sessions().size(), size_t(4));

        // Failed and never-reached targets stay out of the recent connections.
        QCOMPARE(d2->title(), QStringLiteral("10.0.0.5:7777"));
        const size_t recentBefore = model.connections()->recents().size();
        for (const auto& s : fake::sessions()) {
            if (!s.freed) fake::fireViewer(s.handle, QL_VIEWER_DISCONNECTED, QL_DISCONNECT_CONNECT_FAILED, "sin respuesta");
        }
        QTest::qWait(20);
        QCOMPARE(model.connections()->recents().size(), recentBefore);
    }

    void approvalHookReachesTheCore() {
        AppModel model(options());
        approvals_->answer = true;
        fake::fireHost(QL_HOST_APPROVAL_REQUESTED, "FFFF-0000\nBeatriz", 7);
        QTRY_COMPARE(fake::count("ql_host_resolve_approval"), 1);
        QCOMPARE(approvals_->requests[0].second, QStringLiteral("FFFF-0000\nBeatriz"));
        QCOMPARE(fake::callsOf("ql_host_resolve_approval")[0].args, (std::vector<std::string>{"7", "true"}));
        approvals_->answer = false;
        fake::fireHost(QL_HOST_APPROVAL_REQUESTED, "FFFF-0000\nBeatriz", 8);
        QTRY_COMPARE(fake::count("ql_host_resolve_approval"), 2);
        QCOMPARE(fake::callsOf("ql_host_resolve_approval")[1].args, (std::vector<std::string>{"8", "false"}));
    }

    // Relative dates in the app's language even where the system speaks another.
    void relativeDatesInTheAppsLanguage() {
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QCOMPARE(book::relativeDate(now.addSecs(-180), now), QStringLiteral("3 minutes ago"));
        useAppLanguage();
        QCOMPARE(book::relativeDate(now.addSecs(-180), now), QStringLiteral("hace 3 minutos"));
        QLocale::setDefault(before);
    }

    void wakeReconnectsOnce() {
        AppModel model(options());
        events_->wake();
        QCOMPARE(fake::count("ql_rendezvous_reconnect"), 1);
    }

    void linksNeedConfirmation() {
        AppModel model(options());
        alerts_->answer = false;
        emit model.profileLinkOpened("quenlaris:perfil?d=00");
        QCOMPARE(alerts_->asked.size(), size_t(1));
        QCOMPARE(alerts_->asked[0].text, QStringLiteral("¿Configurar Quenlaris con este enlace?"));
        QCOMPARE(alerts_->asked[0].acceptButton, QStringLiteral("Configurar"));
        QCOMPARE(alerts_->asked[0].cancelButton, QStringLiteral("Cancelar"));
        QCOMPARE(fake::count("ql_profile_apply"), 0);
        alerts_->answer = true;
        emit model.profileLinkOpened("quenlaris:perfil?d=01");
        QCOMPARE(fake::count("ql_profile_apply"), 1);
        QCOMPARE(fake::callsOf("ql_profile_apply")[0].args[0], std::string("quenlaris:perfil?d=01"));
        QCOMPARE(alerts_->shown.size(), size_t(1));
    }

    void shutdownFreesTheCore() {
        AppModel model(options());
        model.openSessionByID(123456789, std::nullopt, ViewerSession::Mode::Control);
        model.shutdown();
        QVERIFY(model.sessions().empty());
        QCOMPARE(fake::count("ql_session_free"), 1);
        QCOMPARE(fake::count("ql_core_free"), 1);
    }

    void permissionPolling() {
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(false));
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(false));
        PermissionState state(50);
        QSignalSpy refreshed(&state, &PermissionState::refreshed);
        QSignalSpy accessChanges(&state, &PermissionState::accessibilityChanged);
        QTRY_COMPARE(refreshed.count(), 1);
        state.startPolling();
        state.startPolling();
        QTRY_VERIFY(refreshed.count() >= 3);
        QCOMPARE(accessChanges.count(), 0);  // unchanged readings notify nobody
        QVERIFY(fake::callsOf("ql_permission_accessibility")[0].thread != std::this_thread::get_id());
        fake::setDefault("ql_permission_accessibility", fake::Answer::ofBool(true));
        QTRY_VERIFY(state.accessibility());
        QCOMPARE(accessChanges.count(), 1);
        QVERIFY(state.polling());
        fake::setDefault("ql_permission_screen_recording", fake::Answer::ofBool(true));
        QTRY_VERIFY(!state.polling());
        const int readings = fake::count("ql_permission_screen_recording");
        QTest::qWait(200);
        QCOMPARE(fake::count("ql_permission_screen_recording"), readings);
        state.stopPolling();
    }
};

APP_TEST(AppModelTest)
#include "test_app_model.moc"
