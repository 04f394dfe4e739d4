#include "app/ui/files/file_symbols.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include "app/ui/symbols.h"

namespace quenlaris::app::files {

namespace {

struct Fallback {
    const char* symbol;
    const char* theme;
    QStyle::StandardPixmap standard;
};

constexpr Fallback kFallbacks[] = {
    {"arrow.right", "go-next", QStyle::SP_ArrowRight},
    {"arrow.left", "go-previous", QStyle::SP_ArrowLeft},
    {"arrow.up", "go-up", QStyle::SP_ArrowUp},
    {"arrow.up.circle", "go-up", QStyle::SP_ArrowUp},
    {"arrow.down.circle", "go-down", QStyle::SP_ArrowDown},
    {"arrow.clockwise", "view-refresh", QStyle::SP_BrowserReload},
    {"folder", "folder", QStyle::SP_DirIcon},
    {"folder.fill", "folder", QStyle::SP_DirIcon},
    {"folder.badge.plus", "folder-new", QStyle::SP_FileDialogNewFolder},
    {"doc", "text-x-generic", QStyle::SP_FileIcon},
    {"pencil", "document-edit", QStyle::SP_FileDialogDetailedView},
    {"trash", "user-trash", QStyle::SP_TrashIcon},
    {"laptopcomputer", "computer", QStyle::SP_ComputerIcon},
    {"display", "video-display", QStyle::SP_DesktopIcon},
    {"tray", "mail-inbox", QStyle::SP_DriveHDIcon},
    {"magnifyingglass", "edit-find", QStyle::SP_FileDialogContentsView},
    {"arrow.up.arrow.down.circle", "network-transmit-receive", QStyle::SP_BrowserReload},
    {"exclamationmark.triangle", "dialog-warning", QStyle::SP_MessageBoxWarning},
};

}  // namespace

QIcon symbolIcon(const QString& symbol) {
    QIcon icon = symbols::icon(symbol);
    if (!icon.isNull()) return icon;
    for (const Fallback& f : kFallbacks) {
        if (symbol != QLatin1String(f.symbol)) continue;
        const QString theme = QString::fromLatin1(f.theme);
        if (QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
        return QApplication::style()->standardIcon(f.standard);
    }
    return {};
}

void applySymbol(QAbstractButton* button, const QString& symbol) {
    button->setIcon(symbolIcon(symbol));
    button->setProperty("symbol", symbol);
}

QPainterPath arrowPath(qreal x, qreal from, qreal to, qreal wing) {
    const qreal back = to < from ? wing : -wing;
    QPainterPath arrow;
    arrow.moveTo(x, from);
    arrow.lineTo(x, to);
    arrow.moveTo(x - wing, to + back);
    arrow.lineTo(x, to);
    arrow.lineTo(x + wing, to + back);
    return arrow;
}

QPixmap directionPixmap(bool sending, const QColor& colour, int size) {
    const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPen pen(colour, std::max<qreal>(1.2, s / 12.0));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1).adjusted(pen.widthF() / 2, pen.widthF() / 2, -pen.widthF() / 2,
                                                              -pen.widthF() / 2));
    const qreal cx = s / 2, top = s * 0.27, bottom = s * 0.73, wing = s * 0.2;
    const QPainterPath arrow = sending ? arrowPath(cx, bottom, top, wing) : arrowPath(cx, top, bottom, wing);
    p.drawPath(arrow);
    return pixmap;
}

QToolButton* symbolButton(const QString& symbol, const QString& help, QWidget* parent) {
    auto* b = new QToolButton(parent);
    applySymbol(b, symbol);
    b->setToolTip(help);
    b->setAccessibleName(help);
    return b;
}

}  // namespace quenlaris::app::files
