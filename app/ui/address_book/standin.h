#pragma once
// Stand-ins for the views' shared pieces (font roles, colours, the view context and its timing)
// until the main window's versions are in this branch; removed then.
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <chrono>

namespace quenlaris::app {

class AppModel;
class WindowManager;

class FontRole {
public:
    enum Role { Title2, Title3, Headline, Body, Callout, Caption, Caption2, Monospaced };
    static QFont font(Role role) {
        QFont f = QApplication::font();
        const qreal base = f.pointSizeF() > 0 ? f.pointSizeF() : 10;
        static const qreal scale[] = {1.6, 1.4, 1.05, 1.0, 0.95, 0.85, 0.8, 1.0};
        f.setPointSizeF(base * scale[role]);
        if (role == Headline) f.setWeight(QFont::DemiBold);
        return f;
    }
    static QFont monospaced(Role role) {
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPointSizeF(font(role).pointSizeF());
        return f;
    }
    static QFont rounded(qreal points, QFont::Weight weight) {
        QFont f = QApplication::font();
        f.setPointSizeF(points);
        f.setWeight(weight);
        return f;
    }
};

namespace Colors {
inline QColor secondaryText() { return QApplication::palette().color(QPalette::PlaceholderText); }
inline QColor accent() { return QApplication::palette().color(QPalette::Highlight); }
inline QColor red() { return QColor(0xe0, 0x3c, 0x31); }
inline QColor green() { return QColor(0x2e, 0xb8, 0x4b); }
}  // namespace Colors

struct Timing {
    std::chrono::milliseconds presenceIdle{500};
    std::chrono::milliseconds presenceAnswer{700};
    std::chrono::milliseconds presenceKnown{8000};
    std::chrono::milliseconds presenceRetry{600};
};

struct ViewContext {
    AppModel* model = nullptr;
    WindowManager* windows = nullptr;
    Timing timing;
};

}  // namespace quenlaris::app
