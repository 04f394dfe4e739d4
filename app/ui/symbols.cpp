#include "app/ui/symbols.h"

#include <QAbstractButton>
#include <QLabel>

static void initIcons() { Q_INIT_RESOURCE(icons); }

namespace quenlaris::app::symbols {

namespace {

struct Entry {
    const char* symbol;
    const char* theme;
    const char* bundled;
};

constexpr Entry kTable[] = {
    {"display", "video-display", ":/icons/display.svg"},
    {"exclamationmark.triangle", "dialog-warning", ":/icons/exclamationmark.triangle.svg"},
    {"lock", "system-lock-screen", ":/icons/lock.svg"},
    {"minus.magnifyingglass", "zoom-out", ":/icons/minus.magnifyingglass.svg"},
    {"person.crop.circle", "avatar-default", ":/icons/person.crop.circle.svg"},
    {"plus.magnifyingglass", "zoom-in", ":/icons/plus.magnifyingglass.svg"},
};

}  // namespace

QIcon icon(const QString& symbol) {
    static const bool loaded = (initIcons(), true);
    (void)loaded;
    for (const Entry& e : kTable) {
        if (symbol == QLatin1String(e.symbol)) {
            const QString theme = QString::fromLatin1(e.theme);
            if (QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
            return QIcon(QString::fromLatin1(e.bundled));
        }
    }
    return QIcon();
}

void apply(QAction* action, const QString& symbol) {
    action->setIcon(icon(symbol));
    action->setProperty("symbol", symbol);
}

void apply(QWidget* widget, const QString& symbol) {
    widget->setProperty("symbol", symbol);
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setIcon(icon(symbol));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setPixmap(icon(symbol).pixmap(48, 48));
    } else {
        widget->setWindowIcon(icon(symbol));
    }
}

QStringList known() {
    QStringList out;
    for (const Entry& e : kTable) out.append(QString::fromLatin1(e.symbol));
    return out;
}

}  // namespace quenlaris::app::symbols
