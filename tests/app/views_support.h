#pragma once
// What the view suites share: an app model over the fake C library with private files, short
// intervals, and small finders.
#include <QApplication>
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QSettings>

#include "app/models/app_model.h"
#include "app/ui/view_context.h"
#include "fake_ql/fake_ql.h"
#include "support.h"

namespace apptest {

inline quenlaris::app::AppModelOptions viewOptions(const QString& name) {
    using namespace quenlaris::app;
    static int serial = 0;
    AppModelOptions o;
    o.directPort = 40131;
    const QString path = qEnvironmentVariable("XDG_CONFIG_HOME") + "/" + name + QString::number(++serial) + ".conf";
    QFile::remove(path);
    o.settings = std::make_shared<QSettings>(path, QSettings::IniFormat);
    o.secrets = std::make_shared<MemorySecretStore>();
    o.systemEvents = std::make_shared<FakeSystemEvents>();
    o.alerts = std::make_shared<RecordingAlerts>();
    o.approvals = std::make_shared<ScriptedApprovals>();
    // No interface but loopback: the direct address is 127.0.0.1.
    o.interfaces = [] { return std::vector<LocalAddress::InterfaceAddress>{}; };
    return o;
}

inline quenlaris::app::Timing fastTiming() {
    quenlaris::app::Timing t;
    t.notice = std::chrono::milliseconds(300);
    t.tick = std::chrono::milliseconds(20);
    t.permissionPoll = std::chrono::milliseconds(60);
    t.lockBackoffBase = std::chrono::milliseconds(400);
    t.lockBackoffMax = std::chrono::milliseconds(1600);
    return t;
}

inline quenlaris::app::ViewContext context(quenlaris::app::AppModel* model) {
    quenlaris::app::ViewContext c;
    c.model = model;
    c.timing = fastTiming();
    return c;
}

template <class T = QWidget>
T* child(QObject* parent, const QString& name) {
    T* found = parent->findChild<T*>(name);
    if (found == nullptr) qWarning("no existe %s", qPrintable(name));
    return found;
}

// Whether the widget would be on screen with its window.
inline bool shown(QWidget* w) { return w != nullptr && w->isVisibleTo(w->window()); }

// Clicks a button as a person would: scrolled into view first, a check box on its box.
inline void click(QAbstractButton* button) {
    for (QWidget* w = button->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
            scroll->ensureWidgetVisible(button);
            break;
        }
    }
    QPoint at = button->rect().center();
    if (qobject_cast<QCheckBox*>(button) != nullptr) at.setX(8);
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, at);
}

inline void closeAll() {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    QTest::qWait(20);
}

}  // namespace apptest
