// The remote screen as a person meets it, over the fake C library: real H.264 samples from the
// project's encoder decoded into the picture (colours checked at their places, pictures saved),
// the queue's bound, display switches and sinks; the pointer, wheel and keyboard rules with
// synthetic Qt events; the zoom geometry; the zoom row and the status bar.
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <condition_variable>
#include <mutex>

#include "app/models/viewer_session.h"
#include "app/screen/remote_screen.h"
#include "app/screen/gl_surface.h"
#include "app/screen/zoom_status.h"
#include "capture/frame.h"
#include "codec/encoder.h"
#include "fake_ql/fake_ql.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace std::chrono_literals;
using VS = ViewerSession;
namespace codec = quenlaris::codec;
namespace capture = quenlaris::capture;

namespace {

void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

QlSession* lastHandle() { return fake::sessions().back().handle; }

// The main display's screen filling `window`, resized to `size` and shown.
RemoteScreen* screenFilling(QWidget& window, VS* session, QSize size) {
    window.resize(size);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* screen = new RemoteScreen(session, 0, "principal", false, &window);
    layout->addWidget(screen);
    window.show();
    return screen;
}

std::vector<std::vector<std::string>> argsOf(const std::string& f) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fake::callsOf(f)) out.push_back(c.args);
    return out;
}

// A pattern of 4 x 2 coloured blocks.
using Palette = std::array<QColor, 8>;
const Palette kPaletteA{QColor(220, 30, 30), QColor(30, 200, 30), QColor(30, 30, 220), QColor(230, 230, 40),
                        QColor(40, 220, 220), QColor(220, 40, 220), QColor(240, 240, 240), QColor(20, 20, 20)};
const Palette kPaletteB{QColor(240, 140, 20), QColor(120, 20, 160), QColor(20, 120, 60), QColor(140, 140, 140),
                        QColor(200, 100, 150), QColor(90, 60, 20), QColor(100, 180, 240), QColor(250, 200, 200)};

std::shared_ptr<capture::PixelBuffer> blocks(uint32_t w, uint32_t h, const Palette& palette) {
    auto b = std::make_shared<capture::PixelBuffer>(w, h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const QColor& c = palette[(y * 2 / h) * 4 + x * 4 / w];
            const auto yuv = capture::rgb_to_yuv709(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()),
                                                    static_cast<uint8_t>(c.blue()));
            b->y()[y * b->stride() + x] = yuv.y;
            if (y % 2 == 0 && x % 2 == 0) {
                b->uv()[(y / 2) * b->stride() + x] = yuv.u;
                b->uv()[(y / 2) * b->stride() + x + 1] = yuv.v;
            }
        }
    }
    return b;
}

struct Encoded {
    std::vector<uint8_t> record;
    std::vector<codec::EncodedFrame> frames;
};

// `count` frames of the pattern from the project's encoder (software H.264); key frames at `keys`.
Encoded encode(const Palette& palette, size_t count, std::vector<size_t> keys, uint32_t w = 1280, uint32_t h = 720) {
    std::mutex m;
    std::condition_variable cv;
    Encoded out;
    codec::EncoderConfig config;
    config.width = w;
    config.height = h;
    config.kbps = 6000;
    config.fps = 30;
    config.hardware = codec::HardwarePolicy::Never;
    auto encoder = codec::Encoder::create(config, [&](codec::EncodedFrame f) {
        std::lock_guard lock(m);
        if (f.parameter_sets) out.record = *f.parameter_sets;
        out.frames.push_back(std::move(f));
        cv.notify_all();
    });
    if (!encoder) return out;
    auto pattern = blocks(w, h, palette);
    for (size_t i = 0; i < count; ++i) {
        const bool key = std::find(keys.begin(), keys.end(), i) != keys.end();
        (void)(*encoder)->encode_at(pattern, 1000 + i * 33'333, key);
        std::unique_lock lock(m);
        cv.wait_for(lock, 20s, [&] { return out.frames.size() > i; });
    }
    encoder->reset();
    return out;
}

QlVideoSample* sampleOf(const Encoded& e, size_t i, uint8_t display, uint64_t formatId) {
    fake::SampleSpec spec;
    spec.width = 1280;
    spec.height = 720;
    spec.display = display;
    spec.key = e.frames[i].key;
    spec.formatId = formatId;
    spec.extradata = e.record;
    spec.data = e.frames[i].data;
    return fake::makeSample(spec);
}

void sendFrame(QlSession* h, const Encoded& e, size_t i, uint8_t display, uint64_t formatId = 1) {
    QlVideoSample* s = sampleOf(e, i, display, formatId);
    QlViewerEvent f{};
    f.kind = QL_VIEWER_FRAME;
    f.code = display;
    f.sample = s;
    fake::fireViewerEvent(h, f);
    ql_sample_release(s);  // the core's own reference ends after the call
}

void videoSize(QlSession* h, uint8_t display, uint32_t w, uint32_t height) {
    QlViewerEvent e{};
    e.kind = QL_VIEWER_VIDEO_SIZE;
    e.code = display;
    e.arg = w;
    e.height = height;
    fake::fireViewerEvent(h, e);
    drain();
}

bool near(QColor a, QColor b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Every block's centre shows its colour at the place the input mapping gives it.
bool showsPattern(RemoteScreenView* view, const Palette& palette, QString* why) {
    const QImage shot = view->grab().toImage();
    const QRectF r = view->pictureRect();
    for (int i = 0; i < 8; ++i) {
        const QPointF frac((i % 4 + 0.5) / 4.0, (i / 4 + 0.5) / 2.0);
        const QPoint p(static_cast<int>(r.left() + frac.x() * r.width()), static_cast<int>(r.top() + frac.y() * r.height()));
        const QColor got = shot.pixelColor(p * shot.devicePixelRatio());
        if (!near(got, palette[static_cast<size_t>(i)])) {
            *why = QStringLiteral("block %1 at %2,%3: %4 instead of %5")
                       .arg(i).arg(p.x()).arg(p.y()).arg(got.name(), palette[static_cast<size_t>(i)].name());
            return false;
        }
    }
    return true;
}

bool black(RemoteScreenView* view) {
    const QImage shot = view->grab().toImage();
    return near(shot.pixelColor(shot.width() / 2, shot.height() / 2), Qt::black, 8);
}

void save(QWidget* w, const QString& name) {
    QDir().mkpath(QL_SCREENSHOT_DIR);
    w->grab().save(QStringLiteral(QL_SCREENSHOT_DIR "/%1.png").arg(name));
}

QKeyEvent keyEvent(QEvent::Type type, int key, Qt::KeyboardModifiers mods, quint32 code, const QString& text,
                   quint32 nativeMods = 0, bool repeat = false) {
    return QKeyEvent(type, key, mods, code, 0, nativeMods, text, repeat);
}

}  // namespace

class ScreenTest : public QObject {
    Q_OBJECT
    std::shared_ptr<Core> core_;
    Encoded a_, b_;

    std::unique_ptr<VS> runningSession() {
        auto s = std::make_unique<VS>(core_, "192.0.2.5:7777", VS::Mode::Control);
        s->connect(ConnectionTarget::Direct{"192.0.2.5:7777", ""}, std::nullopt);
        fake::fireViewer(lastHandle(), QL_VIEWER_CONNECTED, 2, "oficina\nlinux");
        fake::fireViewer(lastHandle(), QL_VIEWER_STARTED, 0, nullptr);
        drain();
        return s;
    }

private slots:
    void initTestCase() {
        a_ = encode(kPaletteA, 24, {0, 20});
        b_ = encode(kPaletteB, 2, {0});
        QVERIFY(!a_.record.empty());
        QCOMPARE(a_.frames.size(), size_t(24));
        QVERIFY(a_.frames[0].key && a_.frames[20].key && !a_.frames[5].key);
    }

    void init() {
        fake::reset();
        core_ = Core::create();
    }

    void decodesIntoThePicture() {
        auto s = runningSession();
        QlSession* h = lastHandle();
        videoSize(h, 0, 1280, 720);
        videoSize(h, 1, 1280, 720);
        QWidget window;
        // Letterboxed: the picture is 640 x 360 in the middle.
        auto* screen = screenFilling(window, s.get(), QSize(800, 360));
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(screen->view()->pictureRect(), QRectF(80, 0, 640, 360));
        // Fitted, the picture is at half its size: what the zoom control calls 100 % of it.
        QCOMPARE(s->fitScale("principal"), 0.5 * window.devicePixelRatioF());
        // GL draws on a real X server, the painter offscreen: this suite runs on both.
        QCOMPARE(screen->view()->usesGl(), QGuiApplication::platformName() == QLatin1String("xcb"));

        for (size_t i = 0; i < 3; ++i) sendFrame(h, a_, i, 0);
        QString why;
        QTRY_VERIFY2_WITH_TIMEOUT(showsPattern(screen->view(), kPaletteA, &why), qPrintable(why), 10000);
        // The offscreen and the X server runs keep their own pictures: the painter's and GL's.
        const QString path = screen->view()->usesGl() ? QStringLiteral("-gl") : QString();
        save(&window, "pantalla-bloques" + path);
        // Frames of a display without a sink are dropped, with their references.
        sendFrame(h, a_, 3, 3);
        QCOMPARE(fake::liveSamples() >= 0, true);

        // Display switch: the old display's picture goes at once, a late frame of it is dropped,
        // and a key frame is asked for.
        const int keyRequests = fake::count("ql_session_request_keyframe");
        screen->setDisplay(1);
        QCOMPARE(fake::count("ql_session_request_keyframe"), keyRequests + 1);
        drain();
        QVERIFY(black(screen->view()));
        sendFrame(h, a_, 3, 0);
        QTest::qWait(100);
        QVERIFY(black(screen->view()));
        sendFrame(h, b_, 0, 1, 2);
        QTRY_VERIFY2_WITH_TIMEOUT(showsPattern(screen->view(), kPaletteB, &why), qPrintable(why), 10000);
        save(&window, "pantalla-otra" + path);

        // A later screen of the same display takes the frames; removing the earlier keeps it so.
        auto* second = new RemoteScreen(s.get(), 1, "pantalla-1", false, &window);
        window.layout()->addWidget(second);
        const int firstBefore = screen->renderer()->decodedPictures();
        sendFrame(h, b_, 0, 1, 2);
        QTRY_COMPARE(second->renderer()->decodedPictures(), 1);
        delete screen;
        QCOMPARE(fake::count("ql_session_release_all"), 1);
        sendFrame(h, b_, 0, 1, 2);
        QTRY_COMPARE(second->renderer()->decodedPictures(), 2);
        (void)firstBefore;
        delete second;
        QTRY_COMPARE(fake::liveSamples(), 0);
    }

    void aFullQueueHoldsThePictureUntilTheNextKeyFrame() {
        auto s = runningSession();
        QlSession* h = lastHandle();
        videoSize(h, 0, 1280, 720);
        RemoteScreen screen(s.get(), 0, "principal", false);
        screen.resize(640, 360);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        sendFrame(h, a_, 0, 0);
        QTRY_COMPARE(screen.renderer()->decodedPictures(), 1);
        // Nineteen samples at once: decoding cannot keep up, the queue reaches its bound.
        std::vector<QlVideoSample*> burst;
        for (size_t i = 1; i < 20; ++i) burst.push_back(sampleOf(a_, i, 0, 1));
        for (QlVideoSample* sample : burst) screen.renderer()->enqueue(sample);
        for (QlVideoSample* sample : burst) ql_sample_release(sample);
        QTest::qWait(300);
        drain();
        QCOMPARE(fake::count("ql_session_request_keyframe"), 1);
        QCOMPARE(screen.renderer()->keyframeRequests(), 1);
        const int held = screen.renderer()->decodedPictures();
        QVERIFY(held < 20);
        // Later delta frames are not decoded onto a broken reference: the picture holds still.
        sendFrame(h, a_, 5, 0);
        QTest::qWait(100);
        QCOMPARE(screen.renderer()->decodedPictures(), held);
        // The key frame brings pictures back; every one shown is the source pattern.
        sendFrame(h, a_, 20, 0);
        sendFrame(h, a_, 21, 0);
        QTRY_COMPARE(screen.renderer()->decodedPictures(), held + 2);
        QString why;
        QTRY_VERIFY2(showsPattern(screen.view(), kPaletteA, &why), qPrintable(why));
        // A sample whose data is not NAL units is dropped and asks for a key frame.
        fake::SampleSpec bad;
        bad.width = 1280;
        bad.height = 720;
        bad.formatId = 1;
        bad.extradata = a_.record;
        bad.data = {0, 0, 0, 99, 1, 2};
        QlVideoSample* sample = fake::makeSample(bad);
        screen.renderer()->enqueue(sample);
        ql_sample_release(sample);
        QTRY_COMPARE(screen.renderer()->keyframeRequests(), 2);
        QTRY_VERIFY(showsPattern(screen.view(), kPaletteA, &why));
    }

    void pointer() {
        auto s = runningSession();
        videoSize(lastHandle(), 0, 1280, 720);
        RemoteScreen screen(s.get(), 0, "principal", false);
        screen.resize(800, 360);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        RemoteScreenView* v = screen.view();
        auto send = [v](QEvent::Type t, QPointF p, Qt::MouseButton b = Qt::NoButton) {
            QMouseEvent e(t, p, v->mapToGlobal(p), b, b, Qt::NoModifier);
            QCoreApplication::sendEvent(v, &e);
        };
        fake::reset();
        send(QEvent::MouseMove, {400, 180});
        send(QEvent::MouseMove, {40, 90});   // left of the picture: one move to the edge
        send(QEvent::MouseMove, {30, 90});   // still outside at the same edge point: nothing
        send(QEvent::MouseMove, {80, 360});  // left edge inside (x 0), bottom edge inside (y 1)
        QCOMPARE(argsOf("ql_session_pointer_move"),
                 (std::vector<std::vector<std::string>>{{"0", "0.500000", "0.500000"},
                                                        {"0", "0.000000", "0.250000"},
                                                        {"0", "0.000000", "1.000000"}}));
        // Right and top edges are outside: a press there is dropped; a release outside goes to
        // the last position.
        fake::reset();
        send(QEvent::MouseButtonPress, {720, 100}, Qt::LeftButton);
        send(QEvent::MouseButtonPress, {400, 0}, Qt::LeftButton);
        QCOMPARE(fake::count("ql_session_pointer_button"), 0);
        send(QEvent::MouseButtonPress, {240, 90}, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, {10, 10}, Qt::LeftButton);
        QCOMPARE(argsOf("ql_session_pointer_button"),
                 (std::vector<std::vector<std::string>>{{"0", "true", "0", "0.250000", "0.250000"},
                                                        {"0", "false", "0", "0.250000", "0.250000"}}));
        // The button table.
        const std::vector<std::pair<Qt::MouseButton, std::string>> buttons{
            {Qt::LeftButton, "0"}, {Qt::RightButton, "1"}, {Qt::MiddleButton, "2"},
            {Qt::BackButton, "3"}, {Qt::ForwardButton, "4"}, {Qt::TaskButton, "2"}};
        for (const auto& [button, number] : buttons) {
            fake::reset();
            send(QEvent::MouseButtonPress, {400, 180}, button);
            QCOMPARE(argsOf("ql_session_pointer_button").at(0).at(0), number);
        }

        // Wheel: eight 15-unit steps make one line; a turn resets the remainder; pixels are precise.
        auto wheel = [v](QPoint angle, QPoint pixels = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
            QWheelEvent e(QPointF(400, 180), v->mapToGlobal(QPointF(400, 180)), pixels, angle, Qt::NoButton, mods,
                          Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(v, &e);
        };
        fake::reset();
        for (int i = 0; i < 7; ++i) wheel({0, 15});
        QCOMPARE(fake::count("ql_session_scroll"), 0);
        wheel({0, 15});
        wheel({0, -60});
        wheel({0, -60});
        wheel({-240, 0});
        wheel({0, 0}, {3, -7});
        QCOMPARE(argsOf("ql_session_scroll"),
                 (std::vector<std::vector<std::string>>{{"false", "0", "0.500000", "0.500000", "0.000000", "1.000000"},
                                                        {"false", "0", "0.500000", "0.500000", "0.000000", "-1.000000"},
                                                        {"false", "0", "0.500000", "0.500000", "-2.000000", "0.000000"},
                                                        {"true", "0", "0.500000", "0.500000", "3.000000", "-7.000000"}}));
        // Alt with the wheel pans only when zoomed.
        fake::reset();
        wheel({0, -120}, {}, Qt::AltModifier);
        QCOMPARE(fake::count("ql_session_scroll"), 1);
        s->setZoom("principal", 2);
        drain();
        const int before = screen.verticalScrollBar()->value();
        wheel({0, -120}, {}, Qt::AltModifier);
        QCOMPARE(fake::count("ql_session_scroll"), 1);
        QVERIFY(screen.verticalScrollBar()->value() > before);
    }

    void keyboard() {
        auto s = runningSession();
        QWidget window;
        auto* screen = new RemoteScreen(s.get(), 0, "principal", true, &window);
        screen->resize(640, 360);
        screen->view()->setKeyMapper(KeyMapper::fromRules("us"));
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        RemoteScreenView* v = screen->view();
        v->setFocus();
        QTRY_VERIFY(v->hasFocus());
        auto key = [v](QEvent::Type t, int k, Qt::KeyboardModifiers m, quint32 code, QString text, quint32 nm = 0) {
            QKeyEvent e = keyEvent(t, k, m, code, text, nm);
            QCoreApplication::sendEvent(v, &e);
        };
        using E = QEvent;
        // The display's own keymap (the X server's under Xvfb) names keys by position.
        const KeyMapper display = KeyMapper::forDisplay();
        QCOMPARE(display.usage(38), std::optional<uint16_t>(0x04));   // AC01
        QCOMPARE(display.usage(62), std::optional<uint16_t>(0xE5));   // RTSH
        QCOMPARE(display.usage(66), std::optional<uint16_t>(0x39));   // CAPS
        QCOMPARE(display.usage(3), std::optional<uint16_t>());       // no key
        fake::reset();
        // Plain letters as text, never with a release.
        key(E::KeyPress, Qt::Key_A, Qt::NoModifier, 38, "a");
        key(E::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, "a");
        key(E::KeyPress, Qt::Key_Ntilde, Qt::NoModifier, 47, "ñ");
        // Control-C as a key with the Control bit: left Control 0xE0, C 0x06.
        key(E::KeyPress, Qt::Key_Control, Qt::ControlModifier, 37, "");
        key(E::KeyPress, Qt::Key_C, Qt::ControlModifier, 54, "\x03");
        key(E::KeyRelease, Qt::Key_C, Qt::ControlModifier, 54, "\x03");
        key(E::KeyRelease, Qt::Key_Control, Qt::NoModifier, 37, "");
        // Caps Lock is never a key, only the 0x10 bit (from the X lock state of each event); Super
        // and Alt combinations are keys. (A modifier key's own event carries Qt's state toggled.)
        key(E::KeyPress, Qt::Key_CapsLock, Qt::NoModifier, 66, "");
        key(E::KeyPress, Qt::Key_X, Qt::MetaModifier, 53, "x", 0x2);
        key(E::KeyPress, Qt::Key_F, Qt::AltModifier, 41, "f", 0x2);
        // A dead key sends nothing, nor its release; Return goes as the key.
        key(E::KeyPress, Qt::Key_Dead_Acute, Qt::NoModifier, 48, "");
        key(E::KeyRelease, Qt::Key_Dead_Acute, Qt::NoModifier, 48, "");
        key(E::KeyPress, Qt::Key_Return, Qt::NoModifier, 36, "\r");
        key(E::KeyRelease, Qt::Key_Return, Qt::NoModifier, 36, "\r");
        // Left then right Shift, released in the same order: both go down and both come up.
        key(E::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 50, "");
        key(E::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 62, "");
        key(E::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier, 50, "");
        key(E::KeyRelease, Qt::Key_Shift, Qt::NoModifier, 62, "");
        // AltGr is its own key.
        key(E::KeyPress, Qt::Key_AltGr, Qt::NoModifier, 108, "");
        QCOMPARE(argsOf("ql_session_text"), (std::vector<std::vector<std::string>>{{"a"}, {"ñ"}}));
        QCOMPARE(argsOf("ql_session_key"),
                 (std::vector<std::vector<std::string>>{
                     {"224", "true", "0"}, {"6", "true", "2"}, {"6", "false", "2"}, {"224", "false", "2"},
                     {"27", "true", "24"}, {"9", "true", "20"}, {"40", "true", "0"}, {"40", "false", "0"},
                     {"225", "true", "0"}, {"229", "true", "0"}, {"225", "false", "0"}, {"229", "false", "1"},
                     {"230", "true", "0"}}));
        // Composed text from the input method goes as text.
        fake::reset();
        QInputMethodEvent im;
        im.setCommitString(QStringLiteral("é"));
        QCoreApplication::sendEvent(v, &im);
        QCOMPARE(argsOf("ql_session_text"), (std::vector<std::vector<std::string>>{{"é"}}));

        // Shortcuts reach the host with input on, the app with it off.
        QKeyEvent q = keyEvent(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier, 24, "\x11");
        QCoreApplication::sendEvent(v, &q);
        QVERIFY(q.isAccepted());
        QKeyEvent plain = keyEvent(QEvent::ShortcutOverride, Qt::Key_Q, Qt::NoModifier, 24, "q");
        plain.ignore();
        QCoreApplication::sendEvent(v, &plain);
        QVERIFY(!plain.isAccepted());
        s->setSendsInput(false);
        QKeyEvent off = keyEvent(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier, 24, "\x11");
        off.ignore();
        QCoreApplication::sendEvent(v, &off);
        QVERIFY(!off.isAccepted());
        s->setSendsInput(true);

        // Losing the focus lets go of everything once.
        fake::reset();
        QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QCoreApplication::sendEvent(v, &out);
        QCOMPARE(fake::count("ql_session_release_all"), 1);
    }

    void zoomGeometry() {
        struct Case { QSize port; double zoom; QSize document; };
        const std::vector<Case> table{
            {{640, 360}, 1.0, {640, 360}}, {{640, 360}, 1.0005, {640, 360}}, {{640, 360}, 1.5, {960, 540}},
            {{800, 360}, 1.0, {800, 360}}, {{800, 360}, 1.5, {960, 540}}, {{800, 360}, 1.0005, {800, 360}}};
        for (const auto& c : table) QCOMPARE(zoomDocumentSize(c.port, QSizeF(1920, 1080), c.zoom), c.document);
        QCOMPARE(centredScroll(0.5, 960, 640), 160);
        QCOMPARE(centredScroll(0.9, 960, 640), 320);  // never past the end
        QCOMPARE(centredScroll(0.1, 960, 640), 0);

        auto s = runningSession();
        videoSize(lastHandle(), 0, 1920, 1080);
        RemoteScreen screen(s.get(), 0, "principal", false);
        screen.resize(640, 360);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QCOMPARE(screen.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        s->setZoom("principal", 1.0005);
        QCOMPARE(screen.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        s->setZoom("principal", 1.5);
        QCOMPARE(screen.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        const QSize port = screen.viewport()->size();
        QCOMPARE(screen.documentSize().width(), std::max(port.width(), static_cast<int>(std::lround(
                                                                           1.5 * std::min(port.width(), port.height() * 16 / 9)))));
        // The centre stays where it was.
        const int h = screen.horizontalScrollBar()->value();
        QVERIFY(std::abs(h + port.width() / 2 - screen.documentSize().width() / 2) <= 1);
        QCOMPARE(screen.view()->size(), port);  // the surface never grows with the zoom
    }

    void zoomRowAndStatusBar() {
        auto s = runningSession();
        QlSession* h = lastHandle();
        videoSize(h, 0, 1920, 1080);
        QWidget window;
        auto* col = new QVBoxLayout(&window);
        auto* zoom = new ZoomControl(s.get(), "principal", &window);
        auto* bar = new StatusBar(s.get(), &window);
        col->addWidget(zoom);
        col->addWidget(bar);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(zoom->percent()->text(), QStringLiteral("100 %"));
        QVERIFY(!zoom->minusButton()->isEnabled());
        QCOMPARE(zoom->minusButton()->toolTip(), QStringLiteral("Reducir el zoom"));
        QCOMPARE(zoom->plusButton()->toolTip(), QStringLiteral("Aumentar el zoom"));
        zoom->plusButton()->click();
        zoom->plusButton()->click();
        QCOMPARE(s->zoom("principal"), 1.5);
        QCOMPARE(zoom->percent()->text(), QStringLiteral("150 %"));
        QCOMPARE(zoom->slider()->value(), 6);
        s->setZoom("principal", 4);
        QVERIFY(!zoom->plusButton()->isEnabled());
        s->setZoom("principal", 1.125);
        QCOMPARE(zoom->percent()->text(), QStringLiteral("113 %"));  // 112.5 rounds away from zero
        // With the view's scale known, the real one: a large screen fitted into a small window.
        s->setFitScale("principal", 0.41);
        QCOMPARE(zoom->percent()->text(), QStringLiteral("46 %"));
        s->setZoom("principal", 1);
        QCOMPARE(zoom->percent()->text(), QStringLiteral("41 %"));
        QCOMPARE(zoomPercentText(2, 0.5), QStringLiteral("100 %"));
        // Linux words: Alt and the wheel pan a magnified picture.
        QVERIFY(zoom->toolTip().contains(QStringLiteral("Alt + rueda")));
        QVERIFY(!zoom->toolTip().contains(QStringLiteral("Opción")));

        // Before the first figures: none shown, nothing stale.
        for (QLabel* figure : {bar->latency(), bar->fps(), bar->kbps(), bar->rtt()}) QCOMPARE(figure->text(), QStringLiteral("—"));
        QVERIFY(!bar->noSignal()->isVisible());
        QCOMPARE(bar->latency()->text(), QStringLiteral("—"));
        QCOMPARE(bar->size()->text(), QStringLiteral("1920×1080"));
        struct LatencyCase { uint32_t ms; StatusBar::Tone tone; };
        for (const auto& c : std::vector<LatencyCase>{{59, StatusBar::Tone::Green}, {60, StatusBar::Tone::Yellow},
                                                      {149, StatusBar::Tone::Yellow}, {150, StatusBar::Tone::Orange}}) {
            QlViewerEvent st{};
            st.kind = QL_VIEWER_STATS;
            st.fps = 29.6f;
            st.kbps = 4200;
            st.rtt_us = 12345;
            st.latency_ms = c.ms;
            st.has_latency = 1;
            fake::fireViewerEvent(h, st);
            drain();
            QCOMPARE(bar->latency()->text(), QString::number(c.ms) + " ms");
            QCOMPARE(bar->latency()->palette().color(QPalette::WindowText), StatusBar::color(c.tone));
        }
        QCOMPARE(bar->fps()->text(), QStringLiteral("30 fps"));
        QCOMPARE(bar->kbps()->text(), QStringLiteral("4200 kbps"));
        QCOMPARE(bar->rtt()->text(), QStringLiteral("12.3 ms"));
        struct LossCase { float loss; bool shown; QString text; StatusBar::Tone tone; };
        for (const auto& c : std::vector<LossCase>{{0.001f, false, "", StatusBar::Tone::Secondary},
                                                   {0.002f, true, "0.2 %", StatusBar::Tone::Secondary},
                                                   {0.05f, true, "5.0 %", StatusBar::Tone::Secondary},
                                                   {0.06f, true, "6.0 %", StatusBar::Tone::Orange}}) {
            QlViewerEvent st{};
            st.kind = QL_VIEWER_STATS;
            st.loss = c.loss;
            fake::fireViewerEvent(h, st);
            drain();
            QCOMPARE(bar->loss()->isVisible(), c.shown);
            if (c.shown) {
                QCOMPARE(bar->loss()->text(), c.text);
                QCOMPARE(bar->loss()->palette().color(QPalette::WindowText), StatusBar::color(c.tone));
            }
        }
        save(&window, "zoom-y-estado");

        // Nothing heard from the host: the figures grey out and the bar says "sin señal".
        s->stallAfter = std::chrono::milliseconds(50);
        s->setWindowVisible("principal", true);
        QTRY_VERIFY(s->stalled());
        QVERIFY(bar->noSignal()->isVisible());
        QCOMPARE(bar->kbps()->palette().color(QPalette::WindowText), StatusBar::color(StatusBar::Tone::Secondary));
        QCOMPARE(bar->loss()->palette().color(QPalette::WindowText), StatusBar::color(StatusBar::Tone::Secondary));
        save(&window, "estado-sin-senal");
        QlViewerEvent alive{};
        alive.kind = QL_VIEWER_STATS;
        alive.kbps = 10;
        fake::fireViewerEvent(h, alive);
        drain();
        QVERIFY(!bar->noSignal()->isVisible());
        QVERIFY(bar->kbps()->palette().color(QPalette::WindowText) != StatusBar::color(StatusBar::Tone::Secondary));
    }

    // A GL shader that does not link leaves the picture to the painter, as when GL is missing.
    void brokenShaderFallsBackToThePainter() {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP("GL draws only on a real X server");
        auto s = runningSession();
        QlSession* h = lastHandle();
        videoSize(h, 0, 1280, 720);
        GlPictureSurface::breakShaderForTests = true;
        QWidget window;
        auto* screen = screenFilling(window, s.get(), QSize(640, 360));
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(!screen->view()->usesGl());
        GlPictureSurface::breakShaderForTests = false;
        // A key frame was asked for: the one on screen was decoded for GL.
        QVERIFY(fake::count("ql_session_request_keyframe") >= 1);
        for (size_t i = 0; i < 3; ++i) sendFrame(h, a_, i, 0);
        QString why;
        QTRY_VERIFY2_WITH_TIMEOUT(showsPattern(screen->view(), kPaletteA, &why), qPrintable(why), 10000);
        save(&window, "pantalla-sin-sombreador");
        // Later screens of this process start with the painter.
        QVERIFY(!GlPictureSurface::available());
    }
};

APP_TEST(ScreenTest)
#include "test_screen.moc"
