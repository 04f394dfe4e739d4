#include "app/ui/session/session_symbols.h"

#include <QAbstractButton>
#include <QPainter>

#include "app/ui/symbols.h"

namespace quenlaris::app::session_symbols {

namespace {

struct Entry {
    const char* symbol;
    const char* theme;
};

constexpr Entry kThemes[] = {
    {"arrow.clockwise", "view-refresh"},
    {"arrow.down.doc", "document-save"},
    {"arrowtriangle.backward", "go-previous"},
    {"checkmark.circle", "emblem-ok"},
    {"circle", "go-home"},
    {"cursorarrow.click", "input-mouse"},
    {"dial.medium", "preferences-system"},
    {"display.trianglebadge.exclamationmark", "video-display"},
    {"doc.on.clipboard", "edit-paste"},
    {"exclamationmark.shield.fill", "security-low"},
    {"eye", "view-visible"},
    {"eye.slash", "view-hidden"},
    {"eye.slash.fill", "view-private"},
    {"folder", "folder"},
    {"hare", "media-seek-forward"},
    {"info.circle", "dialog-information"},
    {"keyboard.badge.ellipsis", "input-keyboard"},
    {"lock.fill", "system-lock-screen"},
    {"macwindow.badge.plus", "window-new"},
    {"plus.square.on.square", "tab-new"},
    {"rectangle.slash", "video-display"},
    {"rectangle.split.2x1", "view-split-left-right"},
    {"sparkles", "starred"},
    {"square", "view-app-grid"},
    {"wifi.exclamationmark", "network-error"},
    {"xmark.circle", "window-close"},
};

}  // namespace

QIcon icon(const QString& symbol) {
    QIcon known = symbols::icon(symbol);
    if (!known.isNull()) return known;
    for (const Entry& e : kThemes) {
        if (symbol == QLatin1String(e.symbol)) return QIcon::fromTheme(QString::fromLatin1(e.theme));
    }
    return QIcon();
}

void apply(QAction* action, const QString& symbol) {
    action->setIcon(icon(symbol));
    action->setProperty("symbol", symbol);
}

void apply(QAbstractButton* button, const QString& symbol) {
    button->setIcon(icon(symbol));
    button->setProperty("symbol", symbol);
}

void apply(QLabel* label, const QString& symbol, int size, const QColor& tint) {
    label->setProperty("symbol", symbol);
    QPixmap picture = icon(symbol).pixmap(size, size);
    // Without an icon theme nothing shows rather than an empty gap.
    label->setVisible(!picture.isNull());
    if (picture.isNull()) {
        label->clear();
        return;
    }
    if (tint.isValid()) {
        QPainter painter(&picture);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(picture.rect(), tint);
    }
    label->setPixmap(picture);
}

}  // namespace quenlaris::app::session_symbols
