// The host controller over the fake C library: events from the core's threads, the listener and
// rendezvous states, the password and server setters, the provisioning alerts.
#include <QTest>
#include <thread>

#include "app/models/host_controller.h"
#include "fake_ql/fake_ql.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;
using HC = HostController;

class HostTest : public QObject {
    Q_OBJECT
    std::shared_ptr<Core> core_;
    std::shared_ptr<apptest::RecordingAlerts> alerts_;
    std::unique_ptr<HostController> host_;

private slots:
    void init() {
        fake::reset();
        core_ = Core::create();
        QVERIFY(core_);
        alerts_ = std::make_shared<apptest::RecordingAlerts>();
        host_ = std::make_unique<HostController>(core_, alerts_);
    }
    void cleanup() {
        host_.reset();
        core_.reset();
    }

    void creationReadsTheCore() {
        QCOMPARE(host_->sessionPassword(), QStringLiteral("clave-1"));
        QVERIFY(!host_->hasUnattendedPassword());
        QVERIFY(host_->settingsPasswordIsDefault());
        QVERIFY(host_->allowPasswordless());
        QCOMPARE(fake::outstandingTexts(), 0);
    }

    void eventsFromManyThreadsKeepTheirOrder() {
        host_->start(7777);
        QVERIFY(fake::hasHostCallback());
        QTRY_COMPARE(host_->activity().size(), size_t(1));  // the listening event
        QSignalSpy activity(host_.get(), &HC::activityChanged);
        constexpr int kThreads = 4, kEach = 40;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int n = 0; n < kEach; ++n) {
                    const std::string text = "t" + std::to_string(t) + "-" + std::to_string(n);
                    fake::fireHost(QL_HOST_PEER_CONNECTED, text.c_str(), 0);
                }
            });
        }
        for (auto& th : threads) th.join();
        QTRY_COMPARE(activity.count(), kThreads * kEach);
        QCOMPARE(host_->activity().size(), HC::kActivityLimit);
        // Newest first, and within one thread in the order sent.
        std::map<int, int> lastSeen;
        for (auto it = host_->activity().rbegin(); it != host_->activity().rend(); ++it) {
            const auto* e = std::get_if<HostEvent::PeerConnected>(&it->kind);
            QVERIFY(e != nullptr);
            const int t = e->address.mid(1, 1).toInt(), n = e->address.section('-', 1).toInt();
            if (lastSeen.count(t)) QVERIFY(n > lastSeen[t]);
            lastSeen[t] = n;
        }
    }

    void peersAndUnknownKinds() {
        host_->start(7777);
        QCOMPARE(host_->state(), HC::State(HC::Listening{7777}));
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "AAAA-1111", 0);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "AAAA-1111", 0);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "BBBB-2222", 0);
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "CCCC-3333", 0);
        QTRY_COMPARE(host_->peers().size(), size_t(3));
        // A viewer in with two sessions stays listed until both have ended.
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "AAAA-1111", QL_DISCONNECT_USER_CLOSED);
        QTRY_COMPARE(host_->peers().size(), size_t(2));
        QCOMPARE(host_->peers()[0].fingerprint, QStringLiteral("AAAA-1111"));
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "AAAA-1111", QL_DISCONNECT_USER_CLOSED);
        fake::fireHost(99, "raro", 0);
        fake::fireHost(QL_HOST_ERROR, nullptr, 0);
        QTRY_COMPARE(host_->peers().size(), size_t(1));
        QCOMPARE(host_->peers()[0].fingerprint, QStringLiteral("BBBB-2222"));
        QTRY_VERIFY(std::holds_alternative<HostEvent::Error>(host_->activity()[0].kind));
        QCOMPARE(std::get<HostEvent::Error>(host_->activity()[0].kind).message, QString());
        QCOMPARE(std::get<HostEvent::Error>(host_->activity()[1].kind).message, QStringLiteral("raro"));
        // A null context is ignored.
        HostController::hostCallback(nullptr, QlHostEvent{QL_HOST_ERROR, 0, "x", 0, 0});
        // Approval requests reach the hook with their id and text.
        std::vector<std::pair<uint32_t, QString>> asked;
        host_->onApproval = [&](uint32_t id, const QString& text) { asked.emplace_back(id, text); };
        fake::fireHost(QL_HOST_APPROVAL_REQUESTED, "DDDD-4444\nAna", 17);
        QTRY_COMPARE(asked.size(), size_t(1));
        QCOMPARE(asked[0].first, 17u);
        QCOMPARE(asked[0].second, QStringLiteral("DDDD-4444\nAna"));
        // Stopping the listener ends only its own sessions, whose ends the core reports: until
        // then, and for sessions by ID at all, the viewers stay listed.
        host_->stop();
        QCOMPARE(host_->state(), HC::State(HC::Stopped{}));
        QCOMPARE(host_->peers().size(), size_t(1));
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "BBBB-2222", QL_DISCONNECT_USER_CLOSED);
        QTRY_VERIFY(host_->peers().empty());
    }

    // A viewer admitted after an approval request keeps the request the prompt showed (its
    // name beside the fingerprint); one let in by password has none; an attempt that ended
    // takes its request along, so a later attempt on another number is not named by it.
    void peersKeepTheirRequest() {
        host_->start(7777);
        fake::fireHost(QL_HOST_APPROVAL_REQUESTED, "AAAA-1111\nAna (123 456 789)", 5, 41);
        fake::fireHost(QL_HOST_APPROVAL_REQUESTED, "BBBB-2222\nIntruso", 6, 42);
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "BBBB-2222", QL_DISCONNECT_USER_CLOSED, 42);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "AAAA-1111", 0, 41);
        fake::fireHost(QL_HOST_PEER_AUTHENTICATED, "BBBB-2222", 0, 43);
        QTRY_COMPARE(host_->peers().size(), size_t(2));
        QCOMPARE(host_->peers()[0].request, QStringLiteral("AAAA-1111\nAna (123 456 789)"));
        QCOMPARE(host_->peers()[1].request, QString());
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "AAAA-1111", QL_DISCONNECT_USER_CLOSED, 41);
        fake::fireHost(QL_HOST_PEER_DISCONNECTED, "BBBB-2222", QL_DISCONNECT_USER_CLOSED, 43);
        QTRY_VERIFY(host_->peers().empty());
    }

    void listenerStates() {
        fake::script("ql_host_start", fake::Answer::failing("el puerto no está libre"));
        host_->start(7777);
        QCOMPARE(host_->state(), HC::State(HC::Failed{"el puerto no está libre"}));
        host_->start(7777);  // the default answer binds 7777
        QCOMPARE(host_->state(), HC::State(HC::Listening{7777}));
        host_->start(7777);
        QCOMPARE(fake::count("ql_host_start"), 2);
    }

    void rendezvousStates() {
        QSignalSpy changes(host_.get(), &HC::rendezvousChanged);
        fake::setDefault("ql_rendezvous_device_id", fake::Answer::ofNumber(123456789));
        host_->startRendezvous();
        QCOMPARE(host_->rendezvous(), HC::RendezvousState(HC::Starting{}));
        QCOMPARE(host_->knownID(), std::optional<uint32_t>(123456789));
        fake::fireHost(QL_HOST_RENDEZVOUS_REGISTERED, nullptr, 222333444);
        QTRY_COMPARE(host_->rendezvous(), HC::RendezvousState(HC::Registered{222333444}));
        QCOMPARE(host_->knownID(), std::optional<uint32_t>(222333444));
        fake::fireHost(QL_HOST_RENDEZVOUS_CONNECTING, nullptr, 0);
        fake::fireHost(QL_HOST_RENDEZVOUS_DISCONNECTED, "sin red", 3);
        QTRY_COMPARE(host_->rendezvous(), HC::RendezvousState(HC::Disconnected{"sin red"}));
        host_->startRendezvous();  // the core retries by itself
        QCOMPARE(fake::count("ql_rendezvous_start"), 1);
        fake::fireHost(QL_HOST_RENDEZVOUS_CONNECTING, nullptr, 0);
        QTRY_COMPARE(host_->rendezvous(), HC::RendezvousState(HC::Starting{}));
        QCOMPARE(host_->knownID(), std::optional<uint32_t>(222333444));
        QCOMPARE(changes.count(), 4);

        // Without any server nothing starts; a refusal is kept.
        fake::reset();
        auto other = std::make_unique<HostController>(core_, alerts_);
        fake::setDefault("ql_rendezvous_default_server", fake::Answer::ofNull());
        fake::setDefault("ql_rendezvous_has_server", fake::Answer::ofBool(false));
        other->startRendezvous();
        QCOMPARE(other->rendezvous(), HC::RendezvousState(HC::Idle{}));
        QCOMPARE(fake::count("ql_rendezvous_start"), 0);
        fake::setDefault("ql_rendezvous_default_server", fake::Answer::ofText("rdv:9000"));
        fake::setDefault("ql_rendezvous_has_server", fake::Answer::ofBool(true));
        fake::script("ql_rendezvous_start", fake::Answer::failing("el rendezvous ya está en marcha"));
        other->startRendezvous();
        QCOMPARE(other->rendezvous(), HC::RendezvousState(HC::Failed{"el rendezvous ya está en marcha"}));
    }

    void serverSetter() {
        QCOMPARE(host_->setRendezvousServer("  \n "), std::nullopt);
        QCOMPARE(fake::callsOf("ql_rendezvous_set_server").back().args[0], std::string("<null>"));
        QCOMPARE(host_->serverAddress(), QString());
        QCOMPARE(host_->setRendezvousServer(" rdv.ejemplo:9000\n"), std::nullopt);
        QCOMPARE(fake::callsOf("ql_rendezvous_set_server").back().args[0], std::string("rdv.ejemplo:9000"));
        QCOMPARE(host_->serverAddress(), QStringLiteral("rdv.ejemplo:9000"));
        QCOMPARE(host_->rendezvous(), HC::RendezvousState(HC::Starting{}));
        const QString locked = "El servidor de conexión de este equipo lo fija su configuración y no se puede cambiar.";
        fake::script("ql_rendezvous_set_server", fake::Answer::failing(locked.toStdString()));
        QCOMPARE(host_->setRendezvousServer("otro:9000"), std::optional<QString>(locked));
        QCOMPARE(host_->serverAddress(), QStringLiteral("rdv.ejemplo:9000"));
    }

    void passwordSetters() {
        QCOMPARE(host_->setUnattendedPassword(std::nullopt), std::nullopt);
        QCOMPARE(host_->setUnattendedPassword(QString()), std::nullopt);
        for (const auto& c : fake::callsOf("ql_host_set_unattended_password")) QCOMPARE(c.args[0], std::string("<null>"));
        fake::script("ql_host_set_unattended_password", fake::Answer::failing("la contraseña debe tener al menos 8 caracteres"));
        QCOMPARE(host_->setUnattendedPassword("corta"), std::optional<QString>("la contraseña debe tener al menos 8 caracteres"));
        fake::script("ql_host_has_unattended_password", fake::Answer::ofBool(true));
        QCOMPARE(host_->setUnattendedPassword("suficientemente larga"), std::nullopt);
        QVERIFY(host_->hasUnattendedPassword());

        fake::script("ql_settings_password_is_default", fake::Answer::ofBool(false));
        QCOMPARE(host_->setSettingsPassword("otra clave larga"), std::nullopt);
        QVERIFY(!host_->settingsPasswordIsDefault());
        QCOMPARE(host_->setSettingsPassword(QString()), std::nullopt);
        QVERIFY(host_->settingsPasswordIsDefault());
        QCOMPARE(fake::callsOf("ql_settings_set_password").back().args[0], std::string("<null>"));

        // A refused change reports the core's text; the field shows what the core holds.
        fake::script("ql_host_set_allow_passwordless", fake::Answer::failing("no se pudo guardar la configuración"));
        QCOMPARE(host_->setAllowPasswordless(false), std::optional<QString>("no se pudo guardar la configuración"));
        QVERIFY(host_->allowPasswordless());

        fake::script("ql_host_rotate_session_password", fake::Answer::ofText(""));
        host_->rotateSessionPassword();
        QCOMPARE(host_->sessionPassword(), QStringLiteral("clave-1"));
        host_->rotateSessionPassword();
        QCOMPARE(host_->sessionPassword(), QStringLiteral("clave-2"));
        QCOMPARE(fake::outstandingTexts(), 0);
    }

    void presence() {
        host_->requestPresence({});
        QCOMPARE(fake::count("ql_rendezvous_query_presence"), 0);
        host_->requestPresence({123456789, 987654321});
        QCOMPARE(fake::callsOf("ql_rendezvous_query_presence")[0].args, (std::vector<std::string>{"123456789", "987654321"}));
        auto [none, unknown] = host_->onlineStatus({123456789});
        QVERIFY(none.isEmpty());
        QVERIFY(!unknown);
        fake::script("ql_rendezvous_is_online", fake::Answer::ofNumber(1));
        fake::script("ql_rendezvous_is_online", fake::Answer::ofNumber(0));
        auto [online, known] = host_->onlineStatus({123456789, 987654321});
        QCOMPARE(online, QSet<uint32_t>{123456789});
        QVERIFY(known);
        fake::script("ql_rendezvous_extra_servers",
                     fake::Answer::ofText(R"([{"servidor":"b:9000","estado":"registrado","id":123456789},{"servidor":"c:9000","estado":"sin_conexion","error":"x"}])"));
        QCOMPARE(host_->extraServers().size(), size_t(2));
        fake::script("ql_rendezvous_extra_servers", fake::Answer::ofText(R"([{"servidor":"b:9000"}])"));
        QVERIFY(host_->extraServers().empty());
    }

    void profileAlerts_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("informative");
        QTest::addColumn<bool>("restarts");
        QTest::newRow("aplicado") << R"({"ok":true,"applied":true,"name":"Empresa","server":"rdv.empresa:9000","locked":true})"
                                  << "Quenlaris configurado para Empresa" << "Se conecta por el servidor rdv.empresa:9000." << true;
        QTest::newRow("sin nombre") << R"({"ok":true,"applied":true})" << "Quenlaris configurado para "
                                    << "Se conecta por el servidor perfil:9000." << true;
        QTest::newRow("ya aplicado") << R"({"ok":true,"applied":false})" << "Quenlaris ya estaba configurado así"
                                     << "Se conecta por el servidor perfil:9000." << false;
        QTest::newRow("firma mala") << R"({"ok":false,"error":"peticion","mensaje":"la firma del perfil no es válida"})"
                                    << "No se pudo configurar Quenlaris" << "la firma del perfil no es válida" << false;
        QTest::newRow("no es sobre") << "nada" << "No se pudo configurar Quenlaris" << "Respuesta inesperada del núcleo." << false;
    }
    void profileAlerts() {
        QFETCH(QString, reply);
        QFETCH(QString, text);
        QFETCH(QString, informative);
        QFETCH(bool, restarts);
        fake::script("ql_profile_apply", fake::Answer::ofText(reply.toStdString()));
        fake::setDefault("ql_profile_status", fake::Answer::ofText(R"({"ok":true,"name":"P","server":"perfil:9000","locked":false})"));
        fake::setDefault("ql_rendezvous_server", fake::Answer::ofText("rdv.empresa:9000"));
        const QString link = "quenlaris:perfil?d=ABCDEF";
        host_->applyProfile(link);
        QCOMPARE(fake::callsOf("ql_profile_apply")[0].args[0], link.toStdString());
        QCOMPARE(alerts_->shown.size(), size_t(1));
        QCOMPARE(alerts_->shown[0].text, text);
        QCOMPARE(alerts_->shown[0].informativeText, informative);
        QCOMPARE(fake::count("ql_rendezvous_start"), restarts ? 1 : 0);
        if (restarts) QCOMPARE(host_->serverAddress(), QStringLiteral("rdv.empresa:9000"));
    }
};

APP_TEST(HostTest)
#include "test_host.moc"
