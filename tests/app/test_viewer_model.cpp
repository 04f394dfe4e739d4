// The viewer session model over the fake C library: connection attempts and their generations,
// automatic reconnection, the event bridge from several threads, the event tables, and the
// operations the views call, checked by the calls the fake recorded.
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cmath>
#include <thread>

#include "app/models/viewer_session.h"
#include "fake_ql/fake_ql.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace std::chrono_literals;
using VS = ViewerSession;

namespace {

void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

void fire(QlSession* h, uint32_t kind, uint32_t code = 0, const char* text = nullptr) {
    fake::fireViewer(h, kind, code, text);
    drain();
}

QlSession* lastHandle() { return fake::sessions().back().handle; }

bool freed(QlSession* h) {
    for (const auto& s : fake::sessions()) {
        if (s.handle == h) return s.freed;
    }
    return false;
}

std::unique_ptr<VS> running(std::shared_ptr<Core> core, VS::Mode mode = VS::Mode::Control) {
    auto s = std::make_unique<VS>(core, "192.0.2.5:7777", mode);
    s->connect(ConnectionTarget::Direct{"192.0.2.5:7777", ""}, std::nullopt);
    fire(lastHandle(), QL_VIEWER_CONNECTED, 2, "oficina\nlinux");
    fire(lastHandle(), QL_VIEWER_STARTED);
    return s;
}

std::vector<std::vector<std::string>> argsOf(const std::string& f) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fake::callsOf(f)) out.push_back(c.args);
    return out;
}

}  // namespace

class ViewerModelTest : public QObject {
    Q_OBJECT
    std::shared_ptr<Core> core_;

private slots:
    void init() {
        fake::reset();
        core_ = Core::create();
        QVERIFY(core_);
    }

    void qualityFromTheCoreDefault() {
        const std::vector<std::pair<int64_t, QualityPreset>> table{
            {0, QualityPreset::Speed}, {1, QualityPreset::Balanced}, {2, QualityPreset::Quality}, {7, QualityPreset::Balanced}};
        for (const auto& [preset, expected] : table) {
            fake::script("ql_viewer_default_quality", fake::Answer::ofNumber(preset));
            VS s(core_, "x", VS::Mode::View);
            QCOMPARE(s.quality(), expected);
            QVERIFY(std::holds_alternative<VS::Connecting>(s.phase()));
            QVERIFY(!s.sendsInput());
        }
        QVERIFY(VS(core_, "x", VS::Mode::Control).sendsInput());
        QVERIFY(!VS(core_, "x", VS::Mode::Files).sendsInput());
    }

    void connectionAttempts() {
        // The direct call: address as text, an empty key and password as null, mode as it is.
        VS s(core_, "192.0.2.5:7777", VS::Mode::View);
        s.connect(ConnectionTarget::Direct{"192.0.2.5:7777", ""}, QString());
        QCOMPARE(argsOf("ql_session_connect").back(),
                 (std::vector<std::string>{"192.0.2.5:7777", "<null>", "<null>", "1"}));
        QCOMPARE(s.connectionGeneration(), 1);
        // Another attempt while the handle exists changes nothing, not even the generation.
        s.reconnect();
        QCOMPARE(fake::count("ql_session_connect"), 1);
        QCOMPARE(s.connectionGeneration(), 1);

        // Failing at once: the core's text, or "error desconocido" without one.
        fake::script("ql_session_connect_by_id", fake::Answer::failing("el ID no es un número de nueve dígitos válido"));
        VS byID(core_, "123 456 789", VS::Mode::Control);
        byID.connect(123456789, QStringLiteral("clave"));
        QCOMPARE(byID.phase(), VS::Phase(VS::Failed{"el ID no es un número de nueve dígitos válido"}));
        QCOMPARE(argsOf("ql_session_connect_by_id").back(), (std::vector<std::string>{"123456789", "<texto>", "0"}));
        QVERIFY(!byID.hasHandle());

        // retry: frees the handle, takes the password, starts a new attempt; the old attempt's
        // events on their way are stale and never free the new handle.
        QlSession* first = lastHandle();
        fake::fireViewer(first, QL_VIEWER_AUTH, QL_AUTH_PASSWORD, nullptr);
        drain();
        QCOMPARE(s.phase(), VS::Phase(VS::Failed{"Ese equipo pide una contraseña para entrar."}));
        QVERIFY(s.asksPassword());
        fake::fireViewer(first, QL_VIEWER_DISCONNECTED, QL_DISCONNECT_AUTH_FAILED, "auth");  // queued
        s.retry(QStringLiteral("secreta"));
        QVERIFY(freed(first));
        QlSession* second = lastHandle();
        QVERIFY(second != first);
        QCOMPARE(argsOf("ql_session_connect").back()[2], std::string("<texto>"));
        QVERIFY(!s.asksPassword());
        drain();  // the stale disconnect arrives now
        QVERIFY(!freed(second));
        QVERIFY(std::holds_alternative<VS::Connecting>(s.phase()));
        fire(second, QL_VIEWER_AUTH, QL_AUTH_PASSWORD);
        QCOMPARE(s.phase(), VS::Phase(VS::Failed{"Contraseña incorrecta."}));
        fire(second, QL_VIEWER_DISCONNECTED, QL_DISCONNECT_AUTH_FAILED, "x");
        QCOMPARE(s.phase(), VS::Phase(VS::Failed{"Contraseña incorrecta."}));
        QVERIFY(freed(second));
        // A second disconnected event of the same attempt finds no handle and changes nothing harmful.
        const int freesBefore = fake::count("ql_session_free");
        fake::fireViewerEvent(second, QlViewerEvent{});  // freed: the library calls no more
        drain();
        QCOMPARE(fake::count("ql_session_free"), freesBefore);

        // reconnect keeps the password; close frees and marks closed; a late `started` of the
        // closed attempt does not bring it back.
        s.reconnect();
        QCOMPARE(argsOf("ql_session_connect").back()[2], std::string("<texto>"));
        QlSession* third = lastHandle();
        fake::fireViewer(third, QL_VIEWER_STARTED, 0, nullptr);  // queued, arrives after close
        s.close();
        QVERIFY(freed(third));
        QCOMPARE(s.phase(), VS::Phase(VS::Closed{QL_DISCONNECT_USER_CLOSED, ""}));
        drain();
        QCOMPARE(s.phase(), VS::Phase(VS::Closed{QL_DISCONNECT_USER_CLOSED, ""}));
        QCOMPARE(s.estadoParaMenu(), QStringLiteral("desconectada"));
    }

    void automaticReconnection() {
        auto s = running(core_);
        s->reconnectDelays = {10ms, 20ms, 30ms, 40ms, 50ms, 60ms};
        QCOMPARE(s->estadoParaMenu(), QString());
        QCOMPARE(s->title(), QStringLiteral("oficina"));
        // Lost after running: six attempts in order, each failing to connect.
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "sin respuesta");
        QCOMPARE(s->reconnectAttempt(), 1);
        QCOMPARE(s->estadoParaMenu(), QStringLiteral("reconectando…"));
        for (int attempt = 1; attempt <= 6; ++attempt) {
            QTRY_COMPARE(fake::count("ql_session_connect"), 1 + attempt);
            QVERIFY(std::holds_alternative<VS::Connecting>(s->phase()));
            fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_CONNECT_FAILED, "");
        }
        // The screen that ends the series says why the link went, as the core last told it.
        QCOMPARE(s->phase(), VS::Phase(VS::ConnectionLost{QL_DISCONNECT_IDLE_TIMEOUT,
                                                          "No se pudo recuperar la conexión tras varios intentos. "
                                                          "Último intento: sin respuesta"}));
        QTest::qWait(100);
        QCOMPARE(fake::count("ql_session_connect"), 7);

        // `started` ends a series: the next loss starts a new one from the first delay.
        s->reconnect();
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "");
        QCOMPARE(s->reconnectAttempt(), 1);
        QTRY_COMPARE(fake::count("ql_session_connect"), 9);
        fire(lastHandle(), QL_VIEWER_STARTED);
        QCOMPARE(s->reconnectAttempt(), 0);
        QVERIFY(std::holds_alternative<VS::Running>(s->phase()));

        // Closed by the user: no reconnection.
        s->close();
        QTest::qWait(50);
        QCOMPARE(fake::count("ql_session_connect"), 9);

        // Never ran: an idle timeout is final.
        VS never(core_, "192.0.2.6", VS::Mode::Control);
        never.reconnectDelays = {10ms};
        never.connect(ConnectionTarget::Direct{"192.0.2.6", ""}, std::nullopt);
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "perdida");
        QCOMPARE(never.phase(), VS::Phase(VS::ConnectionLost{QL_DISCONNECT_IDLE_TIMEOUT, "perdida"}));
        QTest::qWait(50);
        QCOMPARE(fake::count("ql_session_connect"), 10);
    }

    // A reconnected host session starts from its defaults: what was chosen in the lost one
    // (display, quality, privacy) is asked again once it has started, never before (the core
    // refuses commands then); the privacy shows as confirmed only when the new host says so.
    void reconnectionAsksAgainForWhatWasChosen() {
        // The calls of `f` made since the `from`-th call.
        auto since = [](size_t from, const std::string& f) {
            std::vector<std::vector<std::string>> out;
            const auto all = fake::calls();
            for (size_t i = from; i < all.size(); ++i) {
                if (all[i].function == f) out.push_back(all[i].args);
            }
            return out;
        };
        auto s = std::make_unique<VS>(core_, "192.0.2.5:7777", VS::Mode::Control);
        s->reconnectDelays = {10ms};
        s->connect(ConnectionTarget::Direct{"192.0.2.5:7777", ""}, std::nullopt);
        fire(lastHandle(), QL_VIEWER_CONNECTED, 2, "oficina\nlinux");
        fire(lastHandle(), QL_VIEWER_STARTED);
        const QualityPreset other = s->quality() == QualityPreset::Quality ? QualityPreset::Speed : QualityPreset::Quality;
        s->selectDisplay(1);
        s->setQuality(other);
        s->setHostPrivacy(true, false);
        fire(lastHandle(), QL_VIEWER_HOST_PRIVACY, 1);
        QVERIFY(s->screenBlanked());

        QSignalSpy privacy(s.get(), &VS::privacyChanged);
        fire(lastHandle(), QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "");
        QVERIFY(!s->screenBlanked());
        QCOMPARE(privacy.count(), 1);
        QCOMPARE(s->reconnectAttempt(), 1);
        const int connects = fake::count("ql_session_connect");
        QTRY_COMPARE(fake::count("ql_session_connect"), connects + 1);
        const size_t mark = fake::calls().size();
        fire(lastHandle(), QL_VIEWER_CONNECTED, 2, "oficina\nlinux");
        QVERIFY(since(mark, "ql_session_select_display").empty());
        QVERIFY(since(mark, "ql_session_set_host_privacy").empty());
        fire(lastHandle(), QL_VIEWER_STARTED);
        QCOMPARE(since(mark, "ql_session_select_display"), (std::vector<std::vector<std::string>>{{"1"}}));
        QCOMPARE(since(mark, "ql_session_set_input_target"), (std::vector<std::vector<std::string>>{{"1"}}));
        QCOMPARE(since(mark, "ql_session_set_quality"),
                 (std::vector<std::vector<std::string>>{{std::to_string(static_cast<int>(other))}}));
        QCOMPARE(since(mark, "ql_session_set_host_privacy"), (std::vector<std::vector<std::string>>{{"true", "false"}}));
        QCOMPARE(s->currentDisplay(), 1);
        QCOMPARE(s->quality(), other);
        QVERIFY(s->wantsScreenBlank());
        QVERIFY(!s->screenBlanked());
        fire(lastHandle(), QL_VIEWER_HOST_PRIVACY, 1);
        QVERIFY(s->screenBlanked());

        // A first start with nothing chosen asks for nothing.
        const size_t freshMark = fake::calls().size();
        auto fresh = running(core_);
        for (const char* f : {"ql_session_select_display", "ql_session_set_displays", "ql_session_set_quality",
                              "ql_session_set_host_privacy"}) {
            QVERIFY2(since(freshMark, f).empty(), f);
        }
        s->close();
        fresh->close();
    }

    void bridgeFromSeveralThreads() {
        auto s = running(core_);
        QlSession* h = lastHandle();
        // Frames: on the calling thread, to the sink of their display only.
        std::atomic<int> frames0{0}, frames1{0};
        std::atomic<bool> otherThread{true};
        const auto mainThread = std::this_thread::get_id();
        int ownerA = 0, ownerB = 0;
        s->setSampleSink(0, &ownerA, [&](uint8_t d, QlVideoSample*) {
            if (std::this_thread::get_id() == mainThread) otherThread = false;
            if (d == 0) ++frames0;
        });
        s->setSampleSink(1, &ownerA, [&](uint8_t, QlVideoSample*) { ++frames1; });
        // Four threads: each sends numbered file events and frames of displays 0 and 3.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([h, t] {
                for (uint32_t i = 0; i < 50; ++i) {
                    QlViewerEvent e{};
                    e.kind = QL_VIEWER_FILE_INCOMING;
                    e.code = static_cast<uint32_t>(t) * 1000 + i;
                    e.total = i;
                    fake::fireViewerEvent(h, e);
                    fake::SampleSpec spec;
                    spec.display = static_cast<uint8_t>(i % 2 == 0 ? 0 : 3);
                    QlVideoSample* sample = fake::makeSample(spec);
                    QlViewerEvent f{};
                    f.kind = QL_VIEWER_FRAME;
                    f.code = spec.display;
                    f.sample = sample;
                    fake::fireViewerEvent(h, f);
                    ql_sample_release(sample);
                }
            });
        }
        for (auto& th : threads) th.join();
        drain();
        QCOMPARE(frames0.load(), 100);
        QCOMPARE(frames1.load(), 0);  // display 3 has no sink: dropped
        QVERIFY(otherThread.load());
        QCOMPARE(fake::liveSamples(), 0);
        // Order within each thread holds (newest first in the list).
        const auto& items = s->transfers().items();
        QCOMPARE(items.size(), size_t(200));
        std::map<uint32_t, uint32_t> lastSeen;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            const uint32_t thread = it->id / 1000, n = it->id % 1000;
            if (lastSeen.contains(thread)) QVERIFY(n == lastSeen[thread] + 1);
            lastSeen[thread] = n;
        }
        // Clearing is owner-checked: B replaced A's sink for display 0, A's clear keeps B's.
        std::atomic<int> framesB{0};
        s->setSampleSink(0, &ownerB, [&](uint8_t, QlVideoSample*) { ++framesB; });
        s->clearSampleSink(0, &ownerA);
        QlVideoSample* sample = fake::makeSample({});
        QlViewerEvent f{};
        f.kind = QL_VIEWER_FRAME;
        f.sample = sample;
        fake::fireViewerEvent(h, f);
        QCOMPARE(framesB.load(), 1);
        s->clearSampleSink(0, &ownerB);
        fake::fireViewerEvent(h, f);
        QCOMPARE(framesB.load(), 1);
        // A frame without a sample, a null user data and an unknown kind are ignored.
        f.sample = nullptr;
        fake::fireViewerEvent(h, f);
        QlViewerEvent unknown{};
        unknown.kind = 99;
        viewerCallback(nullptr, unknown);
        fake::fireViewerEvent(h, unknown);
        drain();
        ql_sample_release(sample);
        QCOMPARE(fake::liveSamples(), 0);
    }

    void bridgeHoldsTheKeyFrameForALateSink() {
        auto s = running(core_);
        QlSession* h = lastHandle();
        auto frame = [h](uint8_t display, bool key, uint32_t n) {
            fake::SampleSpec spec;
            spec.display = display;
            spec.key = key;
            spec.hostTimestamp = n;
            QlVideoSample* sample = fake::makeSample(spec);
            QlViewerEvent f{};
            f.kind = QL_VIEWER_FRAME;
            f.code = display;
            f.sample = sample;
            fake::fireViewerEvent(h, f);
            ql_sample_release(sample);
        };
        // Display 1 has no screen yet: a frame before any key frame is dropped; the key frame
        // and those after it wait, and the screen's sink gets them first, in order.
        frame(1, false, 1);
        frame(1, true, 2);
        frame(1, false, 3);
        frame(1, false, 4);
        std::vector<uint32_t> got;
        int owner = 0;
        s->setSampleSink(1, &owner, [&](uint8_t, QlVideoSample* sample) { got.push_back(ql_sample_host_timestamp(sample)); });
        frame(1, false, 5);
        QCOMPARE(got, (std::vector<uint32_t>{2, 3, 4, 5}));
        QCOMPARE(s->framesDelivered(), uint64_t(4));
        // Too many frames after the key frame: nothing waits; the screen asks for a new one.
        frame(2, true, 10);
        for (uint32_t n = 11; n < 40; ++n) frame(2, false, n);
        got.clear();
        s->setSampleSink(2, &owner, [&](uint8_t, QlVideoSample* sample) { got.push_back(ql_sample_host_timestamp(sample)); });
        QVERIFY(got.empty());
        // What waits goes with the session.
        frame(3, true, 50);
        QCOMPARE(fake::liveSamples(), 1);
        s.reset();
        QCOMPARE(fake::liveSamples(), 0);
    }

    void eventTables() {
        // The connected text.
        const std::vector<std::tuple<const char*, QString, QString>> texts{
            {"oficina\nmacOS 14", "oficina", "macOS 14"}, {"oficina", "oficina", ""}, {"\noficina", "oficina", ""},
            {"oficina\nlinux\n6.1", "oficina", "linux\n6.1"}, {nullptr, "", ""}};
        for (const auto& [text, name, os] : texts) {
            QlViewerEvent e{};
            e.kind = QL_VIEWER_CONNECTED;
            e.text = text;
            e.code = 0xFFFFFFFFu;
            const auto decoded = decodeViewerEvent(e);
            QVERIFY(decoded);
            const auto& c = std::get<viewer_event::Connected>(*decoded);
            QCOMPARE(c.hostName, name);
            QCOMPARE(c.os, os);
            QCOMPARE(c.displays, 255u);  // clamped
        }
        // Statistics: milliseconds of the round trip, latency only with bit 0.
        QlViewerEvent st{};
        st.kind = QL_VIEWER_STATS;
        st.rtt_us = 12345;
        st.latency_ms = 40;
        st.has_latency = 2;
        auto stats = std::get<viewer_event::Stats>(*decodeViewerEvent(st)).stats;
        QCOMPARE(stats.rttMilliseconds, 12.345);
        QVERIFY(!stats.latencyMilliseconds);
        st.has_latency = 1;
        QCOMPARE(std::get<viewer_event::Stats>(*decodeViewerEvent(st)).stats.latencyMilliseconds, std::optional<uint32_t>(40));
        // Fallback names.
        QlViewerEvent fi{};
        fi.kind = QL_VIEWER_FILE_INCOMING;
        QCOMPARE(std::get<viewer_event::FileIncoming>(*decodeViewerEvent(fi)).name, QStringLiteral("archivo"));
        fi.kind = QL_VIEWER_FILE_OUTGOING;
        QCOMPARE(std::get<viewer_event::FileOutgoing>(*decodeViewerEvent(fi)).name, QStringLiteral("archivos"));
        fi.kind = QL_VIEWER_FILE_FAILED;
        QCOMPARE(std::get<viewer_event::FileFailed>(*decodeViewerEvent(fi)).reason, QStringLiteral("error"));

        // The authentication table.
        // A denial says what the host said: refused, no answer, nobody to ask. From a host that
        // says nothing, a refusal after the wait is its time for its person running out (nobody
        // answered), one before it the person there saying no.
        struct AuthCase {
            uint32_t outcome; bool password; bool waiting; QString text; bool asks; bool hostWaitOver = false;
            uint32_t denial = QL_DENIAL_UNKNOWN;
        };
        const QString nobodyThere = "En el otro equipo no hay nadie que pueda aceptar la conexión. Escribe la "
                                    "contraseña de ese equipo para entrar.";
        const QString nobody = "Nadie aceptó la conexión en el otro equipo. Escribe la contraseña de ese equipo para "
                               "entrar sin que nadie tenga que aceptar.";
        const QString refused = "En el otro equipo rechazaron la conexión. Si tienes la contraseña de ese equipo, "
                                "escríbela para entrar sin que nadie tenga que aceptar.";
        const std::vector<AuthCase> auths{
            {QL_AUTH_PASSWORD, true, false, "Contraseña incorrecta.", true},
            {QL_AUTH_PASSWORD, false, false, "Ese equipo pide una contraseña para entrar.", true},
            {QL_AUTH_TOO_MANY_ATTEMPTS, false, false, "Demasiados intentos fallidos. Espera un momento.", false},
            {QL_AUTH_NO_METHOD, false, false, "Ese equipo no tiene ninguna forma de acceso configurada.", false},
            {QL_AUTH_BLOCKED, false, false, "Ese equipo ha bloqueado a este.", false},
            {QL_AUTH_DENIED, false, true, nobody, true, true},
            {QL_AUTH_DENIED, false, true, refused, true},
            {QL_AUTH_DENIED, false, false, "Autenticación rechazada. Escribe la contraseña de ese equipo.", true},
            // The host's reason wins over the time waited.
            {QL_AUTH_DENIED, false, true, refused, true, true, QL_DENIAL_REFUSED},
            {QL_AUTH_DENIED, false, true, nobody, true, false, QL_DENIAL_NO_ANSWER},
            {QL_AUTH_DENIED, true, true, nobodyThere, true, false, QL_DENIAL_NO_WAY_TO_ASK},
            {QL_AUTH_DENIED, true, false, nobodyThere, true, false, QL_DENIAL_NO_WAY_TO_ASK},
            {QL_AUTH_DENIED, false, true, refused, true, false, 7},  // a reason newer than this app: unsaid
            {9, false, false, "Autenticación rechazada. Escribe la contraseña de ese equipo.", true},
        };
        for (const auto& c : auths) {
            VS s(core_, "h", VS::Mode::Control);
            s.approvalWait = c.hostWaitOver ? 200ms : 60s;
            s.connect(ConnectionTarget::Direct{"h", ""}, c.password ? std::optional(QStringLiteral("p")) : std::nullopt);
            if (c.waiting) fire(lastHandle(), QL_VIEWER_AUTH, QL_AUTH_PENDING_APPROVAL);
            if (c.hostWaitOver) QTest::qWait(200);
            QlViewerEvent auth{};
            auth.kind = QL_VIEWER_AUTH;
            auth.code = c.outcome;
            auth.arg = c.denial;
            fake::fireViewerEvent(lastHandle(), auth);
            drain();
            QCOMPARE(s.phase(), VS::Phase(VS::Failed{c.text}));
            QCOMPARE(s.asksPassword(), c.asks);
            QVERIFY(s.hasHandle());
        }
        VS accepted(core_, "h", VS::Mode::Control);
        accepted.connect(ConnectionTarget::Direct{"h", ""}, std::nullopt);
        fire(lastHandle(), QL_VIEWER_AUTH, QL_AUTH_ACCEPTED);
        QVERIFY(std::holds_alternative<VS::Connecting>(accepted.phase()));

        // The disconnect rules for a session that ran, was not closed and is in no series.
        struct DiscCase { uint32_t reason; const char* message; bool userClosed; VS::Phase expected; };
        const std::vector<DiscCase> discs{
            {QL_DISCONNECT_USER_CLOSED, "adiós", false, VS::Closed{0, "adiós"}},
            {QL_DISCONNECT_HOST_REVOKED, "revocada", false, VS::ConnectionLost{1, "revocada"}},
            {QL_DISCONNECT_AUTH_FAILED, nullptr, false, VS::ConnectionLost{3, ""}},
            {QL_DISCONNECT_BUSY, "ocupado", false, VS::ConnectionLost{4, "ocupado"}},
            {QL_DISCONNECT_CONNECT_FAILED, "", false, VS::Failed{"No se pudo conectar."}},
            {QL_DISCONNECT_CONNECT_FAILED, "sin ruta", false, VS::Failed{"sin ruta"}},
            {QL_DISCONNECT_NO_DISPLAY, "", false, VS::ConnectionLost{8, ""}},
        };
        for (const auto& c : discs) {
            auto s = running(core_);
            QlSession* h = lastHandle();
            fire(h, QL_VIEWER_DISCONNECTED, c.reason, c.message);
            QCOMPARE(s->phase(), c.expected);
            QVERIFY(freed(h));
            QVERIFY(!s->hasHandle());
        }

        // Display count, sizes, statistics notified once, privacy, transfers and completions.
        auto s = running(core_);
        QlSession* h = lastHandle();
        fire(h, QL_VIEWER_CONNECTED, 0xFFFFFFFFu, "grande\nlinux");
        QCOMPARE(s->displayCount(), 255u);
        QCOMPARE(s->hostOS(), QStringLiteral("linux"));
        QlViewerEvent vs{};
        vs.kind = QL_VIEWER_VIDEO_SIZE;
        vs.code = 0x105;  // display 5 in the low byte
        vs.arg = 1920;
        vs.height = 1080;
        fake::fireViewerEvent(h, vs);
        drain();
        QCOMPARE(s->videoSizes().at(5), QSizeF(1920, 1080));
        QCOMPARE(s->videoSize(), QSizeF(1920, 1080));  // display 0 has none: any recorded size
        QSignalSpy statsSpy(s.get(), &VS::statsChanged);
        fake::fireViewerEvent(h, st);
        fake::fireViewerEvent(h, st);
        drain();
        QCOMPARE(statsSpy.count(), 1);
        fire(h, QL_VIEWER_HOST_PRIVACY, 3);
        QVERIFY(s->screenBlanked() && s->inputBlocked());
        QlViewerEvent fc{};
        fc.kind = QL_VIEWER_FILE_COMPLETE;
        fc.code = 0x80000001u;
        fake::fireViewerEvent(h, fc);
        fc.code = 1;
        fake::fireViewerEvent(h, fc);
        drain();
        QCOMPARE(s->transferCompletions(), 1);
    }

    // The link goes quiet: once nothing has been heard from the host for `stallAfter` the session
    // says so, the core's own count of quiet time included; figures go between connections.
    void stalledLink() {
        auto s = running(core_);
        s->stallAfter = 150ms;
        s->reconnectDelays = {10s};
        QlSession* h = lastHandle();
        QSignalSpy stalledSpy(s.get(), &VS::stalledChanged);
        QVERIFY(!s->statsLive());
        QlViewerEvent st{};
        st.kind = QL_VIEWER_STATS;
        st.fps = 30;
        st.kbps = 900;
        st.rtt_us = 16000;
        st.latency_ms = 16;
        st.has_latency = 1;
        st.frames_received = 40;
        fake::fireViewerEvent(h, st);
        drain();
        QVERIFY(s->statsLive());
        QCOMPARE(s->stats().kbps, 900u);
        // No window shows the video (paused, so no reports): never stalled.
        QTest::qWait(300);
        QVERIFY(!s->stalled());
        s->setWindowVisible(QStringLiteral("principal"), true);
        QVERIFY(!s->stalled());
        // Nothing more arrives.
        QTRY_VERIFY_WITH_TIMEOUT(s->stalled(), 2000);
        QCOMPARE(stalledSpy.count(), 1);
        // A report from a live link ends it at once.
        fake::fireViewerEvent(h, st);
        drain();
        QVERIFY(!s->stalled());
        // Reports keep coming, but the core has heard nothing from the host for a while.
        st.arg = 1500;
        fake::fireViewerEvent(h, st);
        drain();
        QVERIFY(s->stalled());
        QCOMPARE(s->stats().quietMilliseconds, 1500u);
        // Hidden: nobody is shown a stalled picture.
        s->setWindowVisible(QStringLiteral("principal"), false);
        QVERIFY(!s->stalled());
        s->setWindowVisible(QStringLiteral("principal"), true);
        QVERIFY(!s->stalled());
        // Lost and reconnecting: no stale figures, no stall.
        QTRY_VERIFY_WITH_TIMEOUT(s->stalled(), 2000);
        fire(h, QL_VIEWER_DISCONNECTED, QL_DISCONNECT_IDLE_TIMEOUT, "la conexión se cerró: tiempo de espera agotado");
        QCOMPARE(s->reconnectAttempt(), 1);
        QVERIFY(!s->statsLive());
        QVERIFY(!s->stalled());
        QCOMPARE(s->stats(), SessionStats{});
        QTest::qWait(300);
        QVERIFY(!s->stalled());
    }

    // The saved name the person gave a machine names its session; the host's name otherwise.
    void titles() {
        auto s = running(core_);
        QCOMPARE(s->title(), QStringLiteral("oficina"));
        QSignalSpy titleSpy(s.get(), &VS::titleChanged);
        s->setSavedName(QStringLiteral("  Portátil de Ana "));
        QCOMPARE(s->title(), QStringLiteral("Portátil de Ana"));
        QCOMPARE(titleSpy.count(), 1);
        s->setSavedName(QString());
        QCOMPARE(s->title(), QStringLiteral("oficina"));
        // A fit scale is kept per view and reported once per change.
        QSignalSpy fitSpy(s.get(), &VS::fitScaleChanged);
        QCOMPARE(s->fitScale(QStringLiteral("principal")), 0.0);
        s->setFitScale(QStringLiteral("principal"), 0.41);
        s->setFitScale(QStringLiteral("principal"), 0.41);
        s->setFitScale(QStringLiteral("pantalla-1"), std::nan(""));
        QCOMPARE(s->fitScale(QStringLiteral("principal")), 0.41);
        QCOMPARE(s->fitScale(QStringLiteral("pantalla-1")), 0.0);
        QCOMPARE(fitSpy.count(), 2);
    }

    void displayOperations() {
        auto s = running(core_);
        fake::reset();
        // A window for display 1 beside display 0: one sorted list; the input target stays.
        s->openDisplayWindow(1);
        QCOMPARE(fake::callNames(), (std::vector<std::string>{"ql_session_set_displays", "ql_session_set_input_target"}));
        QCOMPARE(argsOf("ql_session_set_displays")[0], (std::vector<std::string>{"0", "1"}));
        QCOMPARE(argsOf("ql_session_set_input_target")[0], (std::vector<std::string>{"0"}));
        // Selecting display 1 takes it out of the extra windows; the input follows.
        fake::reset();
        s->selectDisplay(1);
        QCOMPARE(argsOf("ql_session_select_display")[0], (std::vector<std::string>{"1"}));
        QCOMPARE(s->inputTarget(), 1);
        QVERIFY(s->extraDisplays().empty());
        // Closing a window that was not open sends nothing.
        fake::reset();
        s->closeDisplayWindow(0);
        QVERIFY(fake::callNames().empty());
        // The input target moves to the lowest streamed display when its display left.
        s->setInputTarget(1);
        s->openDisplayWindow(0);  // streams 0 and 1, input stays on 1
        QCOMPARE(s->inputTarget(), 1);
        s->closeDisplayWindow(0);
        fake::reset();
        s->setInputTarget(0);
        QCOMPARE(argsOf("ql_session_set_input_target").size(), size_t(1));
        s->openDisplayWindow(0);  // display 0 is selected? no: current is 1, so 0 becomes extra
        s->selectDisplay(1);
        QCOMPARE(s->inputTarget(), 1);
        // Everything shown: extra windows close, the target is the current display.
        s->openDisplayWindow(0);
        s->setShowsAllDisplays(true);
        QVERIFY(s->extraDisplays().empty());
        QCOMPARE(s->activeDisplays(), (std::vector<uint8_t>{0, 1}));

        // Pause on hide and resume on show, on every report; never in files mode.
        fake::reset();
        s->setWindowVisible("principal", true);
        s->setWindowVisible("principal", false);
        s->setWindowVisible("principal", true);
        QCOMPARE(argsOf("ql_session_set_video_paused"),
                 (std::vector<std::vector<std::string>>{{"false"}, {"true"}, {"false"}}));
        auto files = running(core_, VS::Mode::Files);
        fake::reset();
        files->setWindowVisible("principal", false);
        QCOMPARE(fake::count("ql_session_set_video_paused"), 0);

        // Zoom clamp; quality sent once; privacy always.
        const std::vector<std::pair<double, double>> zooms{{0.5, 1}, {6, 4}, {2.25, 2.25}, {std::nan(""), 1}};
        for (const auto& [in, out] : zooms) {
            s->setZoom("principal", in);
            QCOMPARE(s->zoom("principal"), out);
        }
        QCOMPARE(s->zoom("pantalla-3"), 1.0);
        fake::reset();
        s->setQuality(QualityPreset::Quality);
        s->setQuality(QualityPreset::Quality);
        s->setHostPrivacy(true, false);
        s->setHostPrivacy(true, false);
        QCOMPARE(argsOf("ql_session_set_quality"), (std::vector<std::vector<std::string>>{{"2"}}));
        QCOMPARE(fake::count("ql_session_set_host_privacy"), 2);
        // Text only with input on and a non-empty text.
        s->text("");
        s->text("ñé");
        s->setSendsInput(false);
        s->text("no");
        s->key(4, true, 0);
        s->releaseAll();  // regardless of input
        QCOMPARE(argsOf("ql_session_text"), (std::vector<std::vector<std::string>>{{"ñé"}}));
        QCOMPARE(fake::count("ql_session_key"), 0);
        QCOMPARE(fake::count("ql_session_release_all"), 1);
    }

    void dropsAndFiles() {
        QTemporaryDir dir;
        QDir(dir.path()).mkdir("carpeta");
        QFile f(dir.path() + "/informe.pdf");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("12345");
        f.close();
        const QUrl file = QUrl::fromLocalFile(dir.path() + "/informe.pdf");
        const QUrl folder = QUrl::fromLocalFile(dir.path() + "/carpeta");

        // Control mode: pasted at the point, with the notice word for word.
        VS s(core_, "192.0.2.5:7777", VS::Mode::Control);
        s.noticeDuration = 50ms;
        QVERIFY(!s.dropFiles({file}, 0.5, 0.5));  // no handle
        s.connect(ConnectionTarget::Direct{"192.0.2.5:7777", ""}, std::nullopt);
        QVERIFY(s.dropFiles({file}, 0.25, 0.75));
        QCOMPARE(s.dropNotice(), std::optional(QStringLiteral("Pegando «informe.pdf» en 192.0.2.5:7777…")));
        QCOMPARE(argsOf("ql_session_drop_files")[0],
                 (std::vector<std::string>{(dir.path() + "/informe.pdf").toStdString(), "0.250000", "0.750000"}));
        fire(lastHandle(), QL_VIEWER_CONNECTED, 1, "oficina\nlinux");
        QVERIFY(s.dropFiles({file, folder, file}, 0, 0));
        QCOMPARE(s.dropNotice(), std::optional(QStringLiteral("Pegando 3 elementos en oficina…")));
        QTRY_VERIFY(!s.dropNotice());
        // Not local, or a line break in the name: refused.
        QVERIFY(!s.dropFiles({QUrl("https://ejemplo.org/a")}, 0, 0));
        QVERIFY(!s.dropFiles({QUrl::fromLocalFile(dir.path() + "/a\nb")}, 0, 0));
        fake::script("ql_session_drop_files", fake::Answer::ofBool(false));
        QVERIFY(!s.dropFiles({file}, 0, 0));

        // View mode: files go as transfers, folders are skipped.
        VS view(core_, "v", VS::Mode::View);
        view.connect(ConnectionTarget::Direct{"v", ""}, std::nullopt);
        fake::setDefault("ql_session_send_file", fake::Answer::ofNumber(7));
        QVERIFY(!view.dropFiles({folder}, 0, 0));
        QVERIFY(view.dropFiles({folder, file}, 0, 0));
        QCOMPARE(argsOf("ql_session_send_file").size(), size_t(1));
        QCOMPARE(view.transfers().items().front().name, QStringLiteral("informe.pdf"));
        QCOMPARE(view.transfers().items().front().total, uint64_t(5));
        // A refused transfer is listed failed with the core's reason; a listed id never twice.
        fake::script("ql_session_send_file", fake::Answer::ofNumber(0));
        view.sendFile(dir.path() + "/informe.pdf");
        QCOMPARE(view.transfers().items().size(), size_t(2));
        QVERIFY(view.transfers().items().front().refused);
        QVERIFY(view.transfers().items().front().failure.has_value());
        QVERIFY(view.transfers().items().front().sending);
        QCOMPARE(view.transfers().items().back().id, 7u);

        // The remote browser: a request without a handle is answered at once with its own text.
        VS idle(core_, "i", VS::Mode::Files);
        idle.remoteFiles().list("/home");
        QCOMPARE(idle.remoteFiles().error(), std::optional(QStringLiteral("No se pudo listar la carpeta.")));
        QVERIFY(!idle.remoteFiles().loading());
        idle.remoteFiles().makeDir("nueva");
        QCOMPARE(idle.remoteFiles().error(), std::optional(QStringLiteral("La operación no se pudo completar.")));
        // With a handle: only the pending request's answer counts.
        auto& browser = view.remoteFiles();
        browser.list("");
        const uint32_t req = static_cast<uint32_t>(std::stoul(argsOf("ql_session_fs_list").back()[0]));
        QlViewerEvent l{};
        l.kind = QL_VIEWER_FS_LISTING;
        l.code = req + 5;
        l.arg = 1;
        l.text = R"({"path":"/home/ana","parent":"/home","entries":[{"name":"a.txt","is_dir":false,"size":3,"modified":1}]})";
        fake::fireViewerEvent(lastHandle(), l);
        drain();
        QVERIFY(browser.entries().empty());
        l.code = req;
        fake::fireViewerEvent(lastHandle(), l);
        drain();
        QCOMPARE(browser.path(), QStringLiteral("/home/ana"));
        QCOMPARE(browser.entries().size(), size_t(1));
        browser.list("/otra");
        l.code = req + 1;
        l.text = "{no";
        fake::fireViewerEvent(lastHandle(), l);
        drain();
        QCOMPARE(browser.error(), std::optional(QStringLiteral("No se pudo leer el listado.")));
    }
};

APP_TEST(ViewerModelTest)
#include "test_viewer_model.moc"
