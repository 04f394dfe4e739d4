// The address book's canvas from the keyboard and for screen readers: the item the keyboard is
// on (kept by id, so a sync that reorders the book does not move it to another machine), the
// keys, the focus ring, and an accessible list whose children are the machines shown.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include "app/ui/address_book/canvas.h"
#include "app/ui/address_book/texts.h"
#include "app/ui/view_style.h"

namespace quenlaris::app::book {

std::vector<BookCanvas::Item> BookCanvas::items() const {
    std::vector<Item> out;
    const auto& saved = presenter_->store()->saved();
    const auto& recents = presenter_->store()->recents();
    for (int row = 0; row < static_cast<int>(rows_.size()); ++row) {
        const BookRow& b = rows_[row];
        switch (b.kind) {
        case BookRow::Kind::Saved: out.push_back({true, saved[b.index].id, row, -1}); break;
        case BookRow::Kind::CardRow:
            for (int i = 0; i < static_cast<int>(b.cards.size()); ++i) out.push_back({true, saved[b.cards[i]].id, row, i});
            break;
        case BookRow::Kind::Recent: out.push_back({false, recents[b.index].id, row, -1}); break;
        case BookRow::Kind::ChipStrip: {
            const auto& shown = presenter_->filteredRecents();
            for (int i = 0; i < static_cast<int>(shown.size()); ++i) out.push_back({false, recents[shown[i]].id, row, i});
            break;
        }
        default: break;
        }
    }
    return out;
}

std::optional<BookCanvas::Item> BookCanvas::currentItem() const {
    if (!current_) return std::nullopt;
    for (const Item& item : items()) {
        if (item.saved == current_->first && item.id == current_->second) return item;
    }
    return std::nullopt;
}

void BookCanvas::setCurrentItem(bool saved, const QUuid& id) {
    if (current_ && current_->first == saved && current_->second == id) return;
    current_ = std::make_pair(saved, id);
    viewport()->update();
    announceCurrent();
}

QRect BookCanvas::itemRect(const Item& item) const {
    const QRect r = contentRect(item.row);
    if (item.row < 0 || item.row >= static_cast<int>(rows_.size())) return {};
    switch (rows_[item.row].kind) {
    case BookRow::Kind::CardRow: {
        const int w = cardWidth();
        return QRect(r.left() + item.item * (w + 12), r.top(), w, r.height() - 12);
    }
    case BookRow::Kind::ChipStrip: {
        const auto chips = chipRects(r);
        return item.item >= 0 && item.item < static_cast<int>(chips.size()) ? chips[item.item] : QRect();
    }
    default: return r;
    }
}

QString BookCanvas::accessibleName(const Item& item) const {
    const Hit hit{item.row, Part::Body, item.item};
    if (const SavedConnection* s = savedAt(hit)) return shownText(s->alias);
    if (const RecentConnection* r = recentAt(hit)) return shownText(r->label);
    return {};
}

QString BookCanvas::accessibleDescription(const Item& item) const {
    const Hit hit{item.row, Part::Body, item.item};
    if (const SavedConnection* s = savedAt(hit)) {
        QStringList parts{targetText(s->target)};
        if (s->group) parts << QStringLiteral("grupo ") + shownText(*s->group);
        if (const auto online = presenter_->presence(*s)) parts << (*online ? QStringLiteral("conectado") : QStringLiteral("desconectado"));
        return parts.join(QStringLiteral(", "));
    }
    if (const RecentConnection* r = recentAt(hit)) return QStringLiteral("reciente, ") + targetText(r->target);
    return {};
}

void BookCanvas::connectItem(const Item& item) {
    if (item.saved) emit connectSaved(item.id, false);
    else emit connectRecent(item.id);
}

void BookCanvas::moveCurrentTo(std::optional<Item> item) {
    if (!item) return;
    setCurrentItem(item->saved, item->id);
    reveal(item->row);
}

void BookCanvas::moveCurrent(int step) {
    const std::vector<Item> all = items();
    if (all.empty()) return;
    const auto now = currentItem();
    int at = -1;
    for (int i = 0; now && i < static_cast<int>(all.size()); ++i) {
        if (all[i].saved == now->saved && all[i].id == now->id) at = i;
    }
    int next;
    if (at < 0) next = step > 0 ? 0 : static_cast<int>(all.size()) - 1;
    else next = std::clamp(at + step, 0, static_cast<int>(all.size()) - 1);
    moveCurrentTo(all[next]);
}

void BookCanvas::keyPressEvent(QKeyEvent* event) {
    const auto item = currentItem();
    // In the grid, up and down go a row of cards at a time.
    const bool grid = layout_ == Layout::Grid && item && rows_[item->row].kind == BookRow::Kind::CardRow;
    const int vertical = grid ? columns_ : 1;
    switch (event->key()) {
    case Qt::Key_Down: moveCurrent(vertical); break;
    case Qt::Key_Up: moveCurrent(-vertical); break;
    case Qt::Key_Right: moveCurrent(1); break;
    case Qt::Key_Left: moveCurrent(-1); break;
    case Qt::Key_Home: moveCurrent(-1000000); break;
    case Qt::Key_End: moveCurrent(1000000); break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (item) connectItem(*item);
        break;
    case Qt::Key_Delete:
        if (item && item->saved) emit removeSaved(item->id);
        else if (item) emit removeRecent(item->id);
        break;
    case Qt::Key_Menu:
        if (item) showMenu({item->row, Part::Body, item->item}, viewport()->mapToGlobal(itemRect(*item).center()));
        break;
    default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    event->accept();
}

void BookCanvas::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    if (!currentItem()) {
        const auto all = items();
        if (!all.empty()) current_ = std::make_pair(all.front().saved, all.front().id);
    }
    if (const auto item = currentItem()) reveal(item->row);
    viewport()->update();
    announceCurrent();
}

void BookCanvas::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void BookCanvas::paintFocus(QPainter& p) {
    if (!hasFocus()) return;
    const auto item = currentItem();
    if (!item) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Colors::accent(), 2));
    p.setBrush(Qt::NoBrush);
    const bool round = rows_[item->row].kind != BookRow::Kind::Saved && rows_[item->row].kind != BookRow::Kind::Recent;
    p.drawRoundedRect(QRectF(itemRect(*item)).adjusted(1, 1, -1, -1), round ? 12 : 6, round ? 12 : 6);
    p.restore();
}

namespace {

// One machine of the list, for screen readers. It holds the canvas and the item's id, so it
// names the same machine however the book is reordered, and is invalid once it is not shown.
class BookItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    BookItemAccessible(BookCanvas* canvas, bool saved, const QUuid& id) : canvas_(canvas), saved_(saved), id_(id) {}

    bool isValid() const override { return canvas_ != nullptr && item().has_value(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return canvas_ ? canvas_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(canvas_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QString text(QAccessible::Text t) const override {
        const auto i = item();
        if (!i) return {};
        if (t == QAccessible::Name) return canvas_->accessibleName(*i);
        if (t == QAccessible::Description) return canvas_->accessibleDescription(*i);
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        const auto i = item();
        if (!i) return {};
        const QRect r = canvas_->itemRect(*i);
        return QRect(canvas_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        const auto i = item();
        if (!i) {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        s.selectable = true;
        const auto current = canvas_->currentItem();
        const bool isCurrent = current && current->saved == saved_ && current->id == id_;
        s.focused = isCurrent && canvas_->hasFocus();
        s.selected = isCurrent;
        const QRect r = canvas_->itemRect(*i);
        s.offscreen = !canvas_->viewport()->rect().intersects(r);
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    void doAction(const QString& name) override {
        const auto i = item();
        if (!i) return;
        if (name == pressAction()) {
            canvas_->connectItem(*i);
        } else if (name == showMenuAction()) {
            canvas_->setCurrentItem(saved_, id_);
            canvas_->setFocus(Qt::OtherFocusReason);
            QKeyEvent menu(QEvent::KeyPress, Qt::Key_Menu, Qt::NoModifier);
            QCoreApplication::sendEvent(canvas_, &menu);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    bool saved() const { return saved_; }
    QUuid id() const { return id_; }

private:
    std::optional<BookCanvas::Item> item() const {
        if (!canvas_) return std::nullopt;
        for (const auto& i : canvas_->items()) {
            if (i.saved == saved_ && i.id == id_) return i;
        }
        return std::nullopt;
    }
    QPointer<BookCanvas> canvas_;
    bool saved_;
    QUuid id_;
};

// The canvas as a list whose children are the machines shown, in reading order.
class BookCanvasAccessible : public QAccessibleWidget {
public:
    explicit BookCanvasAccessible(BookCanvas* canvas) : QAccessibleWidget(canvas, QAccessible::List) {}
    ~BookCanvasAccessible() override {
        for (QAccessible::Id id : std::as_const(children_)) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return static_cast<int>(canvas()->items().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto all = canvas()->items();
        if (index < 0 || index >= static_cast<int>(all.size())) return nullptr;
        return childFor(all[index].saved, all[index].id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* item = dynamic_cast<const BookItemAccessible*>(child);
        if (item == nullptr) return -1;
        const auto all = canvas()->items();
        for (int i = 0; i < static_cast<int>(all.size()); ++i) {
            if (all[i].saved == item->saved() && all[i].id == item->id()) return i;
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const auto all = canvas()->items();
        const QPoint at = canvas()->viewport()->mapFromGlobal(QPoint(x, y));
        for (const auto& i : all) {
            if (canvas()->itemRect(i).contains(at)) return childFor(i.saved, i.id);
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const auto current = canvas()->currentItem();
        return current && canvas()->hasFocus() ? childFor(current->saved, current->id) : nullptr;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return QStringLiteral("Equipos de la libreta");
        return QAccessibleWidget::text(t);
    }

private:
    BookCanvas* canvas() const { return static_cast<BookCanvas*>(widget()); }
    // One interface per machine for as long as the canvas lives, so a screen reader's
    // reference stays the same machine.
    QAccessibleInterface* childFor(bool saved, const QUuid& id) const {
        const auto key = qMakePair(saved, id);
        if (auto it = children_.constFind(key); it != children_.cend()) {
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(*it)) return known;
        }
        auto* made = new BookItemAccessible(canvas(), saved, id);
        children_.insert(key, QAccessible::registerAccessibleInterface(made));
        return made;
    }
    mutable QHash<QPair<bool, QUuid>, QAccessible::Id> children_;
};

QAccessibleInterface* bookFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("quenlaris::app::book::BookCanvas")) {
        if (auto* canvas = qobject_cast<BookCanvas*>(object)) return new BookCanvasAccessible(canvas);
    }
    return nullptr;
}

}  // namespace

void installBookAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(&bookFactory);
        return true;
    }();
    (void)installed;
}

void BookCanvas::announceCurrent() {
    if (!QAccessible::isActive() || !hasFocus()) return;
    const auto current = currentItem();
    if (!current) return;
    const auto all = items();
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
        if (all[i].saved == current->saved && all[i].id == current->id) {
            QAccessibleEvent focus(this, QAccessible::Focus);
            focus.setChild(i);
            QAccessible::updateAccessibility(&focus);
            return;
        }
    }
}

}  // namespace quenlaris::app::book
