// The app's viewer against a host on another X server, driven as a person drives it: the host is
// the command-line front end on its own 1920x1080 Xvfb (A) with a probe window holding the focus
// there; the app's session, remote screen, zoom row and status bar run in this process on the
// display it was started on (B). Keys, pointer and wheel are pressed on B through XTest, so they
// pass through the server, Qt, the view's rules, both cores and the host's injector; the probe on
// A reports what arrived. The picture is read back from B's screen. Both servers use the Spanish
// layout.
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include "app/models/viewer_session.h"
#include "app/screen/remote_screen.h"
#include "app/screen/zoom_status.h"
#include "capture/painter.h"
#include "cli_host.h"
#include "support.h"
#include "support/xvfb.h"
#include "test_registry.h"
#include "x11_probe.h"

using namespace quenlaris::app;
using VS = ViewerSession;
namespace qt = quenlaris::test;

namespace {

// X key codes (evdev + 8) of the keys pressed, named by their place on a Spanish keyboard.
constexpr uint8_t kA = 38, kS = 39, kE = 26, kC = 54, kNtilde = 47, kDeadAcute = 48, kLeftControl = 37,
                  kLeftShift = 50, kLeftAlt = 64;
// Keysyms the probe sees.
constexpr uint32_t kSymA = 0x61, kSymS = 0x73, kSymC = 0x63, kSymNtilde = 0xf1, kSymEacute = 0xe9;
constexpr uint16_t kControlMask = 0x4;

bool hasKey(const std::vector<qt::ProbeEvent>& events, uint8_t type, uint32_t keysym, uint16_t stateMask = 0) {
    for (const auto& e : events) {
        if (e.type == type && e.keysym == keysym && (e.state & stateMask) == stateMask) return true;
    }
    return false;
}

bool hasCode(const std::vector<qt::ProbeEvent>& events, uint8_t type, uint8_t code) {
    for (const auto& e : events) {
        if (e.type == type && e.detail == code) return true;
    }
    return false;
}

// Host A with its probe, the app's session to it, and a window on B with the remote screen, the
// zoom row and the status bar.
struct TwoServers {
    qt::Xvfb a{"1920x1080x24"};
    std::unique_ptr<qt::X11Probe> probe;
    apptest::CliHost host;
    QTemporaryDir viewerDir;
    std::shared_ptr<Core> viewer;
    std::unique_ptr<VS> session;
    std::unique_ptr<QWidget> window;
    RemoteScreen* screen = nullptr;
    ZoomControl* zoom = nullptr;
    StatusBar* bar = nullptr;

    // Everything up to the first picture on B; false (with the reason in `why`) when a step failed.
    bool start(QString* why, const std::function<void()>& beforeHost = {}) {
        if (!a.ok()) return *why = "no Xvfb for the host", false;
        if (a.run("setxkbmap es") != 0 || QProcess::execute("setxkbmap", {"es"}) != 0) return *why = "setxkbmap", false;
        probe = std::make_unique<qt::X11Probe>(a.display(), 0, 0, 1920, 1080);
        if (!probe->ok()) return *why = "no probe window", false;
        if (beforeHost) beforeHost();
        if (!host.start(a.display())) return *why = "the host did not start", false;
        viewer = Core::create(viewerDir.path());
        if (!viewer) return *why = "no viewer core", false;
        const QString address = QStringLiteral("127.0.0.1:%1").arg(host.port);
        session = std::make_unique<VS>(viewer, address, VS::Mode::Control);
        window = std::make_unique<QWidget>();
        window->setWindowFlag(Qt::FramelessWindowHint);
        window->setGeometry(0, 0, 960, 600);
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        zoom = new ZoomControl(session.get(), "principal", window.get());
        screen = new RemoteScreen(session.get(), 0, "principal", true, window.get());
        bar = new StatusBar(session.get(), window.get());
        col->addWidget(zoom);
        col->addWidget(screen, 1);
        col->addWidget(bar);
        window->show();
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window.get())) return *why = "the window never became active", false;
        session->connect(ConnectionTarget::Direct{address, host.key}, host.password);
        if (!QTest::qWaitFor([&] { return std::holds_alternative<VS::Running>(session->phase()); }, 30000))
            return *why = "the session never ran", false;
        if (!QTest::qWaitFor([&] { return !screen->view()->presentLatencies().empty(); }, 20000))
            return *why = "no picture reached the window", false;
        screen->view()->setFocus();
        return true;
    }

    // Where a point of the host's screen lies on B's screen.
    QPoint onB(QPointF onA) const {
        const QRectF r = screen->view()->pictureRect();
        const QPointF local(r.left() + (onA.x() + 0.5) * r.width() / 1920.0, r.top() + (onA.y() + 0.5) * r.height() / 1080.0);
        return screen->view()->mapToGlobal(local.toPoint());
    }

    ~TwoServers() {
        delete screen;
        if (session) session->close();
        session.reset();
        if (viewer) viewer->shutdown();
        QProcess::execute("setxkbmap", {"us"});
    }
};

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 40 && std::abs(a.green() - b.green()) <= 40 && std::abs(a.blue() - b.blue()) <= 40;
}

// Where the pointer went on A, for a failure's message: the last few motions.
QString motionsSeen(const std::vector<qt::ProbeEvent>& events) {
    QStringList at;
    for (const auto& e : events) {
        if (e.type == XCB_MOTION_NOTIFY) at << QStringLiteral("%1,%2").arg(e.root_x).arg(e.root_y);
    }
    if (at.isEmpty()) return QStringLiteral("no motion");
    return at.mid(std::max<qsizetype>(0, at.size() - 5)).join(QStringLiteral(" "));
}

}  // namespace

class ViewerTwoServersTest : public QObject {
    Q_OBJECT

private slots:
    void keysArriveAsTypedOnTheHost() {
        TwoServers t;
        QString why;
        QVERIFY2(t.start(&why), qPrintable(why));
        auto& probe = *t.probe;
        apptest::XTestInput keys;
        QVERIFY(keys.ok());
        auto arrives = [&](auto done) { return apptest::arrivesAtHost(probe, done, std::chrono::seconds(15)); };

        // Plain letters go as text.
        keys.tap(kA);
        keys.tap(kS);
        QVERIFY(arrives([](const auto& ev) { return hasKey(ev, XCB_KEY_PRESS, kSymA) && hasKey(ev, XCB_KEY_PRESS, kSymS); }));
        // "ñ" from its own key.
        keys.tap(kNtilde);
        QVERIFY(arrives([](const auto& ev) { return hasKey(ev, XCB_KEY_PRESS, kSymNtilde); }));
        // The dead acute, then "e": composed here, "é" there.
        probe.clear();
        keys.tap(kDeadAcute);
        keys.tap(kE);
        QVERIFY2(arrives([](const auto& ev) { return hasKey(ev, XCB_KEY_PRESS, kSymEacute); }),
                 "no «é» reached the host");
        // A bare "e" would come before the next letter.
        keys.tap(kS);
        QVERIFY(arrives([](const auto& ev) { return hasKey(ev, XCB_KEY_PRESS, kSymS); }));
        for (const auto& e : probe.events()) {
            QVERIFY2(!(e.type == XCB_KEY_PRESS && e.keysym == 0x65), "the host saw a bare «e»");
        }

        // Control-C goes as a key with the Control state, by its place.
        probe.clear();
        keys.key(kLeftControl, true);
        keys.tap(kC);
        keys.key(kLeftControl, false);
        QVERIFY(arrives([](const auto& ev) {
            return hasKey(ev, XCB_KEY_PRESS, kSymC, kControlMask) && hasCode(ev, XCB_KEY_RELEASE, kC) &&
                   hasCode(ev, XCB_KEY_RELEASE, kLeftControl);
        }));
        // Control with the key right of "L": by position it is the same key on the host, which
        // the Spanish layout there reads as "ñ", not as the US layout's ";".
        probe.clear();
        keys.key(kLeftControl, true);
        keys.tap(kNtilde);
        keys.key(kLeftControl, false);
        QVERIFY(arrives([](const auto& ev) {
            return hasKey(ev, XCB_KEY_PRESS, kSymNtilde, kControlMask) && hasCode(ev, XCB_KEY_RELEASE, kNtilde);
        }));

        // Shift held while the focus goes to another window: the host lets go of it.
        probe.clear();
        keys.key(kLeftShift, true);
        QVERIFY(arrives([](const auto& ev) { return hasCode(ev, XCB_KEY_PRESS, kLeftShift); }));
        QWidget other;
        other.setGeometry(1000, 0, 200, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(arrives([](const auto& ev) { return hasCode(ev, XCB_KEY_RELEASE, kLeftShift); }));
        keys.key(kLeftShift, false);

        QDir().mkpath(QL_SCREENSHOT_DIR);
        t.window->grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/sesion-teclado.png"));
    }

    // Shifted and AltGr symbols typed on B under one layout arrive on A as the same characters,
    // under the same layout or another: they travel as text, and the host types each with the
    // modifiers its own layout wants, not the Shift or AltGr the viewer holds at the time.
    void symbolsArriveAsTypedOnEveryLayout() {
        TwoServers t;
        QString why;
        QVERIFY2(t.start(&why), qPrintable(why));
        apptest::XTestInput keys;
        QVERIFY(keys.ok());
        // X key codes by place: digits 1 to 0 are 10 to 19; the rest as named.
        constexpr uint8_t kShift = 50, kAltGr = 108, kQ = 24, kM = 58, kMinus = 20, kRightBracket = 35,
                          kLeftBracket = 34, kSemicolon = 47, kQuote = 48, kGrave = 49, kBackslash = 51,
                          kComma = 59, kPeriod = 60, kSlash = 61, kLessGreater = 94;
        struct Chord {
            std::vector<uint8_t> held;
            uint8_t key;
        };
        using Chords = std::vector<Chord>;
        const Chords us = {{{kShift}, kComma}, {{kShift}, kPeriod}, {{}, kLessGreater}, {{kShift}, kLessGreater},
                           {{kShift}, 10},     {{kShift}, 11},      {{kShift}, kSlash}, {{kShift}, kSemicolon},
                           {{kShift}, kQuote}, {{kShift}, kMinus},  {{kShift}, kRightBracket}, {{kShift}, kBackslash}};
        const Chords es = {{{kShift}, kComma},      {{kShift}, kPeriod},    {{}, kLessGreater},       {{kShift}, kLessGreater},
                           {{kShift}, 10},          {{kShift}, 11},         {{kShift}, 16},           {{kShift}, kSlash},
                           {{kShift}, kSemicolon},  {{kAltGr}, 10},         {{kAltGr}, 11},           {{kAltGr}, 12},
                           {{kAltGr}, kE},          {{kAltGr}, kLeftBracket}, {{kAltGr}, kRightBracket}, {{kAltGr}, kQuote},
                           {{kAltGr}, kBackslash},  {{kAltGr}, kGrave}};
        const Chords de = {{{kShift}, kComma},  {{kShift}, kPeriod},        {{}, kLessGreater},  {{kShift}, kLessGreater},
                           {{kShift}, 10},      {{kShift}, 11},             {{kShift}, 12},      {{kShift}, 16},
                           {{kShift}, kMinus},  {{kShift}, kBackslash},     {{kShift}, kRightBracket}, {{kAltGr}, kQ},
                           {{kAltGr}, kE},      {{kAltGr}, 16},             {{kAltGr}, 17},      {{kAltGr}, 18},
                           {{kAltGr}, 19},      {{kAltGr}, kMinus},         {{kAltGr}, kRightBracket}, {{kAltGr}, kLessGreater},
                           {{kAltGr}, kM},      {{kShift, kAltGr}, kMinus}};
        const std::string usText = "<><>!@?:\"_}|";
        const std::string esText = ";:<>!\"/_Ñ|@#€[]{}\\";
        const std::string deText = ";:<>!\"§/?'*@€{[]}\\~|µ¿";
        struct Case {
            const char* viewer;
            const char* host;
            const Chords& chords;
            const std::string& text;
        } cases[] = {
            {"us", "us", us, usText}, {"es", "es", es, esText}, {"de", "de", de, deText},
            {"us", "de", us, usText}, {"de", "us", de, deText}, {"es", "us", es, esText},
        };
        for (const auto& c : cases) {
            QCOMPARE(QProcess::execute("setxkbmap", {c.viewer}), 0);
            QCOMPARE(t.a.run(std::string("setxkbmap ") + c.host), 0);
            t.probe->clear();
            for (const auto& chord : c.chords) keys.chord(chord.held, chord.key);
            keys.tap(kA);  // a last plain letter: everything before it has arrived with it
            const std::string want = c.text + "a";
            apptest::arrivesAtHost(*t.probe, [&](const auto& ev) { return qt::typed_text(ev).size() >= want.size(); },
                                   std::chrono::seconds(30));
            QCOMPARE(QString::fromStdString(qt::typed_text(t.probe->events())),
                     QString::fromStdString(want));
        }
    }

    void pictureAndPointerLineUp() {
        // Coloured blocks on A's screen, above the probe, in its top half.
        const std::vector<std::pair<QRect, QColor>> blocks = {
            {QRect(100, 100, 240, 240), QColor(0xe0, 0x20, 0x20)}, {QRect(560, 100, 240, 240), QColor(0x20, 0xd0, 0x20)},
            {QRect(1020, 100, 240, 240), QColor(0x20, 0x20, 0xe0)}, {QRect(1480, 100, 240, 240), QColor(0xe0, 0xe0, 0x20)}};
        std::unique_ptr<qt::Painter> painter;
        TwoServers t;
        QString why;
        QVERIFY2(t.start(&why, [&] {
            painter = std::make_unique<qt::Painter>(t.a.display());
            for (const auto& [r, c] : blocks) {
                painter->add({static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()), static_cast<uint16_t>(r.width()),
                              static_cast<uint16_t>(r.height()), static_cast<uint32_t>(c.rgb() & 0xffffff)});
            }
            painter->sync();
        }), qPrintable(why));
        QVERIFY(painter->ok());

        // The picture: B's screen shows each block's colour where the aspect-fit puts it, drawn
        // by GL and then by the painter.
        auto showsBlocks = [&](RemoteScreen* screen, QString* why) {
            const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            for (const auto& [r, c] : blocks) {
                const QRectF pr = screen->view()->pictureRect();
                const QPointF local(pr.left() + r.center().x() * pr.width() / 1920.0, pr.top() + r.center().y() * pr.height() / 1080.0);
                const QPoint p = screen->view()->mapToGlobal(local.toPoint());
                if (!near(shot.pixelColor(p), c)) {
                    *why = QStringLiteral("%1 at %2,%3 instead of %4").arg(shot.pixelColor(p).name()).arg(p.x()).arg(p.y()).arg(c.name());
                    return false;
                }
            }
            return true;
        };
        QVERIFY(t.screen->view()->usesGl());
        QTRY_VERIFY2_WITH_TIMEOUT(showsBlocks(t.screen, &why), qPrintable(why), 15000);
        QDir().mkpath(QL_SCREENSHOT_DIR);
        QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 960, 600).save(QStringLiteral(QL_SCREENSHOT_DIR "/sesion-b-gl.png"));
        {
            const QByteArray render = qgetenv("QUENLARIS_RENDER");
            qputenv("QUENLARIS_RENDER", "painter");
            QWidget plain;
            plain.setWindowFlag(Qt::FramelessWindowHint);
            plain.setGeometry(0, 0, 960, 600);
            auto* col = new QVBoxLayout(&plain);
            col->setContentsMargins(0, 0, 0, 0);
            auto* screen = new RemoteScreen(t.session.get(), 0, "principal", false, &plain);
            col->addWidget(screen);
            qputenv("QUENLARIS_RENDER", render);
            QVERIFY(!screen->view()->usesGl());
            plain.show();
            QVERIFY(QTest::qWaitForWindowExposed(&plain));
            t.session->requestKeyframe();  // the later screen takes the frames from a key frame on
            QTRY_VERIFY2_WITH_TIMEOUT(showsBlocks(screen, &why), qPrintable(why), 15000);
            QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 960, 600).save(QStringLiteral(QL_SCREENSHOT_DIR "/sesion-b-pintor.png"));
        }
        // The first screen takes the frames again.
        delete t.screen;
        t.screen = new RemoteScreen(t.session.get(), 0, "principal", true, t.window.get());
        static_cast<QVBoxLayout*>(t.window->layout())->insertWidget(1, t.screen, 1);
        t.session->requestKeyframe();
        QTRY_VERIFY_WITH_TIMEOUT(!t.screen->view()->presentLatencies().empty(), 15000);
        t.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(t.window.get()));

        // Pointer: moves and a click at picture points arrive at the matching places of A.
        auto& probe = *t.probe;
        apptest::XTestInput x;
        QVERIFY(x.ok());
        for (const QPointF target : {QPointF(400, 700), QPointF(1500, 900), QPointF(960, 540)}) {
            probe.clear();
            x.moveTo(t.onB(target));
            QVERIFY2(apptest::arrivesAtHost(probe, [&](const auto& ev) {
                for (const auto& e : ev) {
                    if (e.type == XCB_MOTION_NOTIFY && std::abs(e.root_x - target.x()) <= 4 && std::abs(e.root_y - target.y()) <= 4)
                        return true;
                }
                return false;
            }), qPrintable(QStringLiteral("no motion at %1,%2 (sent from %3,%4; A saw %5)")
                                 .arg(target.x()).arg(target.y()).arg(t.onB(target).x()).arg(t.onB(target).y())
                                 .arg(motionsSeen(probe.events()))));
        }
        probe.clear();
        x.click(1);
        QVERIFY(apptest::arrivesAtHost(probe, [](const auto& ev) {
            bool press = false, release = false;
            for (const auto& e : ev) {
                const bool there = std::abs(e.root_x - 960) <= 4 && std::abs(e.root_y - 540) <= 4;
                press = press || (e.type == XCB_BUTTON_PRESS && e.detail == 1 && there);
                release = release || (e.type == XCB_BUTTON_RELEASE && e.detail == 1 && there);
            }
            return press && release;
        }));
        // The wheel, both directions on both axes: X's buttons 4 (up), 5 (down), 6 (left), 7 (right).
        for (uint8_t b : {4, 5, 6, 7}) {
            probe.clear();
            x.click(b);
            QVERIFY2(apptest::arrivesAtHost(probe, [b](const auto& ev) {
                for (const auto& e : ev) {
                    if (e.type == XCB_BUTTON_PRESS && e.detail == b) return true;
                }
                return false;
            }), qPrintable(QStringLiteral("wheel button %1 did not arrive").arg(b)));
        }

        // Zoom: two presses of plus give 1.5 times the fitted picture, shown as its real scale,
        // and scroll ranges; Alt with the wheel pans and sends no wheel to A; a plain wheel does.
        QTest::mouseClick(t.zoom->plusButton(), Qt::LeftButton);
        QTest::mouseClick(t.zoom->plusButton(), Qt::LeftButton);
        QCOMPARE(t.session->zoom("principal"), 1.5);
        const double fit = t.session->fitScale("principal");
        QVERIFY(fit > 0);
        QCOMPARE(t.zoom->percent()->text(), zoomPercentText(1.5, fit));
        QTRY_VERIFY(t.screen->verticalScrollBar()->maximum() > 0 && t.screen->horizontalScrollBar()->maximum() > 0);
        t.window->activateWindow();
        x.moveTo(t.screen->viewport()->mapToGlobal(t.screen->viewport()->rect().center()));
        const int h = t.screen->horizontalScrollBar()->value(), v = t.screen->verticalScrollBar()->value();
        QTest::qWait(300);
        probe.clear();
        x.key(kLeftAlt, true);
        x.click(5);
        x.click(5);
        x.key(kLeftAlt, false);
        QTRY_VERIFY(t.screen->horizontalScrollBar()->value() != h || t.screen->verticalScrollBar()->value() != v);
        QTest::qWait(500);
        for (const auto& e : probe.events()) {
            QVERIFY2(!(e.type == XCB_BUTTON_PRESS && e.detail >= 4 && e.detail <= 7), "Alt with the wheel reached the host");
        }
        x.click(5);
        QVERIFY(apptest::arrivesAtHost(probe, [](const auto& ev) {
            for (const auto& e : ev) {
                if (e.type == XCB_BUTTON_PRESS && e.detail == 5) return true;
            }
            return false;
        }));

        // The status bar: a frame rate above 0 while A's screen changes, and the video's size.
        QTimer blink;
        int shade = 0;
        QObject::connect(&blink, &QTimer::timeout, [&] {
            painter->set_colour(3, (++shade & 1) != 0 ? 0xe0e020 : 0xe0e060);
            painter->sync();
        });
        blink.start(50);
        QTRY_VERIFY_WITH_TIMEOUT(t.session->stats().fps > 0, 15000);
        // The video's size: A's 1920×1080, or that scaled down whole where a busy host lowered it.
        auto videoText = [&] {
            const QSizeF v = t.session->videoSize();
            return QStringLiteral("%1×%2").arg(v.width()).arg(v.height());
        };
        QTRY_COMPARE(t.bar->size()->text(), videoText());
        const QSizeF video = t.session->videoSize();
        QVERIFY2(video.width() <= 1920 && video.width() >= 320 &&
                     std::abs(video.width() / video.height() - 1920.0 / 1080.0) < 0.02,
                 qPrintable(videoText()));
        QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 960, 600).save(QStringLiteral(QL_SCREENSHOT_DIR "/sesion-b-zoom.png"));
    }
};

APP_TEST(ViewerTwoServersTest)
#include "test_viewer_hosts_e2e.moc"
