#pragma once
// Pictures of the app's windows as a test leaves them, saved under the build folder
// (screenshots/app/<test function>-<window>.png) for a person to look at; never compared.
#include <QDir>
#include <QTest>
#include <QWidget>

namespace apptest {

inline QString screenshotPath(const QString& window) {
    const char* function = QTest::currentTestFunction();
    QString name = function != nullptr ? QString::fromLatin1(function) + "-" + window : window;
    if (const char* tag = QTest::currentDataTag(); tag != nullptr && *tag != 0) name += "-" + QString::fromUtf8(tag);
    name.replace(' ', '_');
    return QStringLiteral(QL_SCREENSHOT_DIR "/") + name + ".png";
}

// Waits until the window is on screen, lets it paint, and saves QWidget::grab() of it.
inline bool screenshot(QWidget* window, const QString& name) {
    QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
    if (!window->isVisible()) window->show();
    if (!QTest::qWaitForWindowExposed(window)) return false;
    QTest::qWait(80);
    return window->grab().save(screenshotPath(name));
}

}  // namespace apptest
