#include "app/ui/symbols.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPainter>
#include <algorithm>

static void initIcons() { Q_INIT_RESOURCE(icons); }

namespace quenlaris::app::symbols {

namespace {

struct Entry {
    const char* symbol;
    const char* theme;
    const char* bundled;
};

constexpr Entry kTable[] = {
    {"arrow.triangle.2.circlepath", "view-refresh", ":/icons/arrow.triangle.2.circlepath.svg"},
    {"checkmark.icloud", "emblem-synchronized", ":/icons/checkmark.icloud.svg"},
    {"checkmark.seal", "emblem-default", ":/icons/checkmark.seal.svg"},
    {"circle.dashed", "content-loading-symbolic", ":/icons/circle.dashed.svg"},
    {"exclamationmark.circle.fill", "dialog-warning", ":/icons/exclamationmark.circle.fill.svg"},
    {"antenna.radiowaves.left.and.right", "network-wireless", ":/icons/antenna.radiowaves.left.and.right.svg"},
    {"antenna.radiowaves.left.and.right.slash", "network-wireless-offline",
     ":/icons/antenna.radiowaves.left.and.right.slash.svg"},
    {"arrow.clockwise", "view-refresh", ":/icons/arrow.clockwise.svg"},
    {"arrow.right.circle", "go-next", ":/icons/arrow.right.circle.svg"},
    {"arrow.right.circle.fill", "go-next", ":/icons/arrow.right.circle.fill.svg"},
    {"checkmark", "object-select", ":/icons/checkmark.svg"},
    {"checkmark.circle", "emblem-ok", ":/icons/checkmark.circle.svg"},
    {"checkmark.circle.fill", "emblem-ok", ":/icons/checkmark.circle.fill.svg"},
    {"desktopcomputer", "computer", ":/icons/desktopcomputer.svg"},
    {"display", "video-display", ":/icons/display.svg"},
    {"doc.on.clipboard", "edit-paste", ":/icons/doc.on.clipboard.svg"},
    {"doc.on.doc", "edit-copy", ":/icons/doc.on.doc.svg"},
    {"dot.radiowaves.left.and.right", "network-transmit-receive", ":/icons/dot.radiowaves.left.and.right.svg"},
    {"exclamationmark.triangle", "dialog-warning", ":/icons/exclamationmark.triangle.svg"},
    {"exclamationmark.triangle.fill", "dialog-warning", ":/icons/exclamationmark.triangle.fill.svg"},
    {"eye", "view-visible", ":/icons/eye.svg"},
    {"eye.slash", "view-hidden", ":/icons/eye.slash.svg"},
    {"folder", "folder", ":/icons/folder.svg"},
    {"folder.badge.plus", "folder-new", ":/icons/folder.badge.plus.svg"},
    {"hand.raised", "security-medium", ":/icons/hand.raised.svg"},
    {"info.circle", "dialog-information", ":/icons/info.circle.svg"},
    {"key", "dialog-password", ":/icons/key.svg"},
    {"key.fill", "dialog-password", ":/icons/key.fill.svg"},
    {"list.bullet", "view-list-details", ":/icons/list.bullet.svg"},
    {"lock", "system-lock-screen", ":/icons/lock.svg"},
    {"lock.fill", "changes-prevent", ":/icons/lock.fill.svg"},
    {"lock.open.rotation", "changes-allow", ":/icons/lock.open.rotation.svg"},
    {"magnifyingglass", "edit-find", ":/icons/magnifyingglass.svg"},
    {"minus.magnifyingglass", "zoom-out", ":/icons/minus.magnifyingglass.svg"},
    {"network", "network-workgroup", ":/icons/network.svg"},
    {"number.circle", "format-number", ":/icons/number.circle.svg"},
    {"person.2", "system-users", ":/icons/person.2.svg"},
    {"person.badge.key", "avatar-default", ":/icons/person.badge.key.svg"},
    {"person.crop.circle", "avatar-default", ":/icons/person.crop.circle.svg"},
    {"person.crop.circle.badge.exclamationmark", "avatar-default", ":/icons/person.crop.circle.badge.exclamationmark.svg"},
    {"plus", "list-add", ":/icons/plus.svg"},
    {"plus.magnifyingglass", "zoom-in", ":/icons/plus.magnifyingglass.svg"},
    {"square.grid.2x2", "view-grid", ":/icons/square.grid.2x2.svg"},
    {"trash", "user-trash", ":/icons/trash.svg"},
    {"wifi.exclamationmark", "network-wireless-disconnected", ":/icons/wifi.exclamationmark.svg"},
    {"xmark.circle", "dialog-error", ":/icons/xmark.circle.svg"},
    {"display.trianglebadge.exclamationmark", "", ":/icons/display.trianglebadge.exclamationmark.svg"},
    {"exclamationmark.shield.fill", "security-low", ":/icons/exclamationmark.shield.fill.svg"},
    {"arrow.down.doc", "document-save", ":/icons/arrow.down.doc.svg"},
    {"arrowtriangle.backward", "go-previous", ":/icons/arrowtriangle.backward.svg"},
    {"circle", "go-home", ":/icons/circle.svg"},
    {"square", "", ":/icons/square.svg"},
    {"cursorarrow.click", "input-mouse", ":/icons/cursorarrow.click.svg"},
    {"dial.medium", "", ":/icons/dial.medium.svg"},
    {"eye.slash.fill", "view-private", ":/icons/eye.slash.fill.svg"},
    {"hare", "media-seek-forward", ":/icons/hare.svg"},
    {"keyboard.badge.ellipsis", "input-keyboard", ":/icons/keyboard.badge.ellipsis.svg"},
    {"macwindow.badge.plus", "window-new", ":/icons/macwindow.badge.plus.svg"},
    {"plus.square.on.square", "tab-new", ":/icons/plus.square.on.square.svg"},
    {"rectangle.slash", "", ":/icons/rectangle.slash.svg"},
    {"rectangle.split.2x1", "view-split-left-right", ":/icons/rectangle.split.2x1.svg"},
    {"sparkles", "starred", ":/icons/sparkles.svg"},
};

}  // namespace

QIcon icon(const QString& symbol) {
    static const bool loaded = (initIcons(), true);
    (void)loaded;
    for (const Entry& e : kTable) {
        if (symbol == QLatin1String(e.symbol)) {
            // An empty theme name: no theme icon means the same thing.
            const QString theme = QString::fromLatin1(e.theme);
            if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
            return QIcon(QString::fromLatin1(e.bundled));
        }
    }
    return QIcon();
}

void apply(QAction* action, const QString& symbol) {
    action->setIcon(icon(symbol));
    action->setProperty("symbol", symbol);
}

QImage tinted(const QImage& source, const QColor& tint) {
    // The ink takes the colour and light details drawn over it (the arrow inside a filled
    // circle) stay light: a flat fill of every opaque pixel would leave a plain disc.
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int tr = tint.red(), tg = tint.green(), tb = tint.blue();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            const int alpha = qAlpha(p);
            if (alpha == 0) continue;
            // 0 for dark ink, 255 for white; the edge between them blends.
            const int light = std::clamp((qGray(p) - 90) * 255 / 110, 0, 255);
            auto mix = [light](int ink) { return (ink * (255 - light) + 255 * light) / 255; };
            line[x] = qRgba(mix(tr), mix(tg), mix(tb), alpha);
        }
    }
    return image;
}

QPixmap pixmap(const QString& symbol, int side, const QColor& tint) {
    QPixmap picture = icon(symbol).pixmap(side, side);
    if (!tint.isValid() || picture.isNull()) return picture;
    QPixmap out = QPixmap::fromImage(tinted(picture.toImage(), tint));
    out.setDevicePixelRatio(picture.devicePixelRatio());
    return out;
}

void apply(QWidget* widget, const QString& symbol, int side, const QColor& tint) {
    widget->setProperty("symbol", symbol);
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setIcon(tint.isValid() ? QIcon(pixmap(symbol, side, tint)) : icon(symbol));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setPixmap(pixmap(symbol, side, tint));
        label->setFixedSize(side, side);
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
