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
    {"desktopcomputer", "computer", ":/icons/desktopcomputer.svg"},
    {"display", "video-display", ":/icons/display.svg"},
    {"exclamationmark.triangle", "dialog-warning", ":/icons/exclamationmark.triangle.svg"},
    {"eye", "view-visible", ":/icons/eye.svg"},
    {"eye.slash", "view-hidden", ":/icons/eye.slash.svg"},
    {"folder", "folder", ":/icons/folder.svg"},
    {"folder.badge.plus", "folder-new", ":/icons/folder.badge.plus.svg"},
    {"key.fill", "dialog-password", ":/icons/key.fill.svg"},
    {"list.bullet", "view-list-details", ":/icons/list.bullet.svg"},
    {"lock", "system-lock-screen", ":/icons/lock.svg"},
    {"magnifyingglass", "edit-find", ":/icons/magnifyingglass.svg"},
    {"minus.magnifyingglass", "zoom-out", ":/icons/minus.magnifyingglass.svg"},
    {"network", "network-workgroup", ":/icons/network.svg"},
    {"number.circle", "format-number", ":/icons/number.circle.svg"},
    {"person.crop.circle", "avatar-default", ":/icons/person.crop.circle.svg"},
    {"person.crop.circle.badge.exclamationmark", "avatar-default", ":/icons/person.crop.circle.badge.exclamationmark.svg"},
    {"plus", "list-add", ":/icons/plus.svg"},
    {"plus.magnifyingglass", "zoom-in", ":/icons/plus.magnifyingglass.svg"},
    {"square.grid.2x2", "view-grid", ":/icons/square.grid.2x2.svg"},
    {"trash", "user-trash", ":/icons/trash.svg"},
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
