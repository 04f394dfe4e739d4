#pragma once
// What the session window suites share: an app model and shell over the fake C library, a
// session driven through the fake's events, and pictures of pages.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTest>

#include "app/models/app_model.h"
#include "app/ui/session/session_window.h"
#include "app/ui/shell.h"
#include "fake_ql/fake_ql.h"
#include "support.h"

namespace apptest {

inline void drain() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

inline void fire(QlSession* h, uint32_t kind, uint32_t code = 0, const char* text = nullptr) {
    fake::fireViewer(h, kind, code, text);
    drain();
}

inline QlSession* lastHandle() { return fake::sessions().back().handle; }

inline std::vector<std::vector<std::string>> argsOf(const std::string& f) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fake::callsOf(f)) out.push_back(c.args);
    return out;
}

inline QStringList menuTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (!a->isVisible()) continue;
        out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    }
    return out;
}

inline void savePicture(QWidget* widget, const QString& name) {
    QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
    QTest::qWait(250);  // fades end
    QPixmap picture = widget->grab();
    QVERIFY(picture.save(QStringLiteral(QL_SCREENSHOT_DIR "/") + name + ".png"));
}

// A model and its shell; the shell gives every new session its page.
struct SessionFixture {
    std::shared_ptr<FakeSystemEvents> events = std::make_shared<FakeSystemEvents>();
    std::unique_ptr<quenlaris::app::AppModel> model;
    std::unique_ptr<quenlaris::app::Shell> shell;
    QString settingsPath;

    explicit SessionFixture(const QString& settingsName = QStringLiteral("sesiones.conf")) {
        quenlaris::app::AppModelOptions o;
        o.directPort = 40125;
        settingsPath = qEnvironmentVariable("XDG_CONFIG_HOME") + "/" + settingsName;
        QFile::remove(settingsPath);  // each test starts with no preference
        o.settings = std::make_shared<QSettings>(settingsPath, QSettings::IniFormat);
        o.secrets = std::make_shared<quenlaris::app::MemorySecretStore>();
        o.systemEvents = events;
        o.alerts = std::make_shared<RecordingAlerts>();
        o.approvals = std::make_shared<ScriptedApprovals>();
        model = std::make_unique<quenlaris::app::AppModel>(std::move(o));
        shell = std::make_unique<quenlaris::app::Shell>(model.get());
    }
    ~SessionFixture() {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        drain();
        shell.reset();
        model.reset();
        drain();
    }

    quenlaris::app::ViewerSession* open(quenlaris::app::ViewerSession::Mode mode = quenlaris::app::ViewerSession::Mode::Control,
                                        const QString& address = QStringLiteral("192.0.2.5:7777")) {
        return model->openSession(quenlaris::app::ConnectionTarget::direct(address, ""), std::nullopt, mode);
    }
    quenlaris::app::SessionWindow* page(const quenlaris::app::ViewerSession* s) const {
        return qobject_cast<quenlaris::app::SessionWindow*>(
            shell->windows()->find(quenlaris::app::WindowManager::sessionKey(s->id())));
    }
    // Connected with a host name, system and display count, then running.
    static void run(QlSession* h, const char* hello = "oficina\nlinux", uint32_t displays = 1) {
        fire(h, QL_VIEWER_CONNECTED, displays, hello);
        fire(h, QL_VIEWER_STARTED);
    }
};

}  // namespace apptest
