#pragma once
// What a person would find cut off or piled up in a window, for any window of the app: a label,
// button or field whose text does not fit its size (its size hint is larger, unless the widget
// elides its text by design), one that lies partly outside what its parents show (beyond a
// scroll area's viewport only in a direction that cannot scroll), and siblings that overlap.
// A widget that elides by design, or an overlay meant to lie over others, says so with the
// property "elidesText" or "overlay" (on itself or an ancestor).
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStringList>
#include <QStyle>
#include <QTabBar>
#include <QToolBar>
#include <QWidget>

namespace apptest::layout {

inline QString describe(const QWidget* w) {
    QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    if (const auto* l = qobject_cast<const QLabel*>(w); l != nullptr && !l->text().isEmpty()) {
        name += QStringLiteral(" «") + l->text().left(40) + QStringLiteral("»");
    } else if (const auto* b = qobject_cast<const QAbstractButton*>(w); b != nullptr && !b->text().isEmpty()) {
        name += QStringLiteral(" «") + b->text().left(40) + QStringLiteral("»");
    }
    return name;
}

inline bool marked(const QWidget* w, const char* property, const QWidget* top) {
    for (const QWidget* p = w; p != nullptr; p = p->parentWidget()) {
        if (p->property(property).toBool()) return true;
        if (p == top) break;
    }
    return false;
}

// Widgets the toolkit places by its own rules (bars' buttons, scroll bars, a tab bar's insides).
inline bool toolkitPart(const QWidget* w) {
    if (qobject_cast<const QScrollBar*>(w) != nullptr) return true;
    for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
        if (qobject_cast<const QTabBar*>(p) != nullptr || qobject_cast<const QComboBox*>(p) != nullptr ||
            qobject_cast<const QAbstractSpinBox*>(p) != nullptr || qobject_cast<const QScrollBar*>(p) != nullptr)
            return true;
    }
    return w->objectName().startsWith(QLatin1String("qt_"));
}

inline bool content(const QWidget* w) {
    return qobject_cast<const QLabel*>(w) != nullptr || qobject_cast<const QAbstractButton*>(w) != nullptr ||
           qobject_cast<const QLineEdit*>(w) != nullptr || qobject_cast<const QComboBox*>(w) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

// Whether the widget's own size is too small for what it shows; the reason, or empty.
inline QString tooSmall(const QWidget* w) {
    const QSize size = w->size();
    if (const auto* l = qobject_cast<const QLabel*>(w)) {
        if (l->text().isEmpty()) return {};
        if (l->wordWrap()) {
            const int need = l->heightForWidth(size.width());
            return need > size.height() + 1 ? QStringLiteral("le faltan %1 px de alto").arg(need - size.height()) : QString();
        }
        const QSize hint = l->sizeHint();
        if (hint.width() > size.width() + 1) return QStringLiteral("le faltan %1 px de ancho").arg(hint.width() - size.width());
        if (hint.height() > size.height() + 1) return QStringLiteral("le faltan %1 px de alto").arg(hint.height() - size.height());
        return {};
    }
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) {
        // A button's hint may hold a style's minimum width: what must fit is its text and icon.
        QString text = b->text();
        text.remove(QLatin1Char('&'));
        const bool icon = !b->icon().isNull();
        if (text.isEmpty() && !icon) return {};
        const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
        int need = b->fontMetrics().horizontalAdvance(text) + (icon ? b->iconSize().width() + (text.isEmpty() ? 0 : 4) : 0) + margin;
        need = std::min(need, b->sizeHint().width());
        if (need > size.width() + 1) return QStringLiteral("le faltan %1 px de ancho").arg(need - size.width());
        const int high = std::max(icon ? b->iconSize().height() : 0, text.isEmpty() ? 0 : b->fontMetrics().height());
        if (high > size.height()) return QStringLiteral("le faltan %1 px de alto").arg(high - size.height());
        return {};
    }
    const QSize hint = w->minimumSizeHint();
    if (hint.width() > size.width() + 1) return QStringLiteral("le faltan %1 px de ancho").arg(hint.width() - size.width());
    if (hint.height() > size.height() + 1) return QStringLiteral("le faltan %1 px de alto").arg(hint.height() - size.height());
    return {};
}

// Whether a parent shows less than the whole widget; the parent's description, or empty.
inline QString clippedBy(const QWidget* w, const QWidget* top) {
    QRect r = w->rect();
    for (const QWidget* c = w; c != top && c->parentWidget() != nullptr; c = c->parentWidget()) {
        const QWidget* p = c->parentWidget();
        r.translate(c->pos());
        QRect room = p->rect();
        // A scroll area's content may run past its viewport in a direction it scrolls.
        bool scrolls = false;
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget()); area && area->viewport() == p) {
            if (area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) room.setTop(INT_MIN / 2), room.setBottom(INT_MAX / 2);
            if (area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) room.setLeft(INT_MIN / 2), room.setRight(INT_MAX / 2);
            scrolls = true;
        }
        if (!room.contains(r)) return describe(p);
        // Past a viewport, what matters is the part shown at this scroll position.
        if (scrolls) {
            r = r.intersected(p->rect());
            if (r.isEmpty()) return {};
        }
    }
    return {};
}

inline QStringList problems(QWidget* window) {
    QStringList out;
    const QList<QWidget*> all = window->findChildren<QWidget*>();
    for (QWidget* w : all) {
        if (w->isWindow() || !w->isVisibleTo(window) || toolkitPart(w)) continue;
        if (content(w) && !marked(w, "elidesText", window)) {
            if (const QString why = tooSmall(w); !why.isEmpty()) out << describe(w) + QStringLiteral(": cortado, ") + why;
            if (const QString by = clippedBy(w, window); !by.isEmpty()) out << describe(w) + QStringLiteral(": recortado por ") + by;
        }
        // Siblings piled on one another (a layout squeezed below its minimum).
        if (qobject_cast<QStackedWidget*>(w) != nullptr || qobject_cast<QAbstractScrollArea*>(w) != nullptr ||
            qobject_cast<QToolBar*>(w) != nullptr)
            continue;
        QList<QWidget*> kids;
        for (QObject* o : w->children()) {
            auto* k = qobject_cast<QWidget*>(o);
            if (k != nullptr && !k->isWindow() && k->isVisibleTo(window) && !toolkitPart(k) && !k->property("overlay").toBool() &&
                k->width() > 0 && k->height() > 0)
                kids << k;
        }
        for (int i = 0; i < kids.size(); ++i) {
            for (int j = i + 1; j < kids.size(); ++j) {
                const QRect overlap = kids[i]->geometry().intersected(kids[j]->geometry());
                if (overlap.width() > 1 && overlap.height() > 1) {
                    out << describe(kids[i]) + QStringLiteral(" se monta sobre ") + describe(kids[j]);
                }
            }
        }
    }
    return out;
}

}  // namespace apptest::layout
