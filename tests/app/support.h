#pragma once
// What the app's tests share: private folders for every place the app writes, and scripted
// presenters.
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <vector>

#include "app/models/presenters.h"
#include "app/desktop/system_events.h"

namespace apptest {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and XDG_STATE_HOME at folders of
// one temporary directory; call before the application object exists.
inline QTemporaryDir& privateHome() {
    static QTemporaryDir dir;
    static bool done = [] {
        const QString base = dir.path();
        for (const char* sub : {"home", "config", "data", "run", "state"}) QDir().mkpath(base + "/" + sub);
        QFile::setPermissions(base + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("HOME", (base + "/home").toUtf8());
        qputenv("XDG_CONFIG_HOME", (base + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (base + "/data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", (base + "/run").toUtf8());
        qputenv("XDG_STATE_HOME", (base + "/state").toUtf8());
        return true;
    }();
    (void)done;
    return dir;
}

struct RecordingAlerts : quenlaris::app::AlertPresenter {
    std::vector<quenlaris::app::Alert> shown;
    std::vector<quenlaris::app::Confirmation> asked;
    bool answer = true;
    void show(const quenlaris::app::Alert& a) override { shown.push_back(a); }
    void confirm(const quenlaris::app::Confirmation& q, std::function<void(bool)> done) override {
        asked.push_back(q);
        done(answer);
    }
};

struct ScriptedApprovals : quenlaris::app::ApprovalPresenter {
    std::vector<std::pair<uint32_t, QString>> requests;
    bool answer = true;
    void present(uint32_t id, const QString& text, std::function<void(bool)> onResolve) override {
        requests.emplace_back(id, text);
        onResolve(answer);
    }
};

struct FakeSystemEvents : quenlaris::app::SystemEvents {
    void wake() { emit woke(); }
};

}  // namespace apptest
