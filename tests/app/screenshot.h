#pragma once
// A stand-in for the views' shared screenshot function until it is in this branch.
#include <QDir>
#include <QWidget>

namespace apptest {

inline void screenshot(QWidget* widget, const QString& name) {
    QDir().mkpath(QStringLiteral(QL_SCREENSHOT_DIR));
    widget->grab().save(QStringLiteral(QL_SCREENSHOT_DIR) + "/" + name + ".png");
}

}  // namespace apptest
