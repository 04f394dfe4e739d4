#pragma once
// The address book's list and grid, painted: one scroll area over the flat rows of rows.h, in
// which only the rows on screen are painted and the buttons inside rows, cards and chips are
// found by hit-testing. A keystroke rebuilds the rows (plain structs), never widgets; a presence
// result only repaints.
#include <QAbstractScrollArea>
#include <QDateTime>
#include <QMenu>
#include <QSet>
#include <QUuid>
#include <functional>
#include <optional>

#include "app/ui/address_book/rows.h"

namespace quenlaris::app::book {

// Makes screen readers see a BookCanvas as a list of its machines (once per process).
void installBookAccessibility();

class BookCanvas : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum class Part { None, Body, Connect, Files, Key, Dot, Reveal, Copy, IPLine, Clear, Trash, Settings };
    struct Hit {
        int row = -1;
        Part part = Part::None;
        int item = -1;  // the card or chip within its row
        bool operator==(const Hit&) const = default;
    };
    struct PartRect {
        Hit hit;
        QRect rect;
    };

    BookCanvas(AddressBookPresenter* presenter, QWidget* parent = nullptr);

    void setLayoutKind(Layout layout);
    Layout layoutKind() const { return layout_; }
    // Rows anew from the presenter (search, store, account changed).
    void rebuild();
    const std::vector<BookRow>& rows() const { return rows_; }
    int columns() const { return columns_; }

    // Geometry in viewport coordinates.
    QRect rowRect(int row) const;
    std::vector<PartRect> parts(int row) const;
    std::optional<QRect> partRect(int row, Part part, int item = -1) const;
    Hit hitAt(const QPoint& pos) const;
    QString toolTipFor(const Hit& hit) const;

    // Where a saved machine is shown: its row, and its card within the row in the grid.
    std::optional<std::pair<int, int>> locateSaved(const QUuid& id) const;
    std::optional<std::pair<int, int>> locateRecent(const QUuid& id) const;
    // Scrolls until the row is on screen.
    void reveal(int row);
    // The dot as painted for a machine: absent when none is drawn.
    std::optional<bool> dotShown(const QUuid& id) const;
    bool ipRevealed(const QUuid& id) const { return revealed_.contains(id); }
    // The address text as painted: the mask until revealed.
    QString shownIP(const QUuid& id) const;
    // The texts as painted, elided to their room.
    QString shownAlias(const QUuid& id) const;
    QString shownTarget(const QUuid& id) const;

    // A saved machine or a recent as the keyboard and screen readers reach it: by id, where it
    // is shown now (its row, and its card or chip within the row; -1 for a whole row).
    struct Item {
        bool saved = false;
        QUuid id;
        int row = -1;
        int item = -1;
    };
    // Every item in reading order.
    std::vector<Item> items() const;
    // The item the keyboard is on, while it is still shown.
    std::optional<Item> currentItem() const;
    void setCurrentItem(bool saved, const QUuid& id);
    QRect itemRect(const Item& item) const;
    // What a screen reader says for the item: its name, its address or ID, and its state.
    QString accessibleName(const Item& item) const;
    QString accessibleDescription(const Item& item) const;
    // Runs what the item's default action is: connecting.
    void connectItem(const Item& item);

    // The context menu of a saved machine or a recent, built and not yet shown.
    QMenu* menuFor(const Hit& hit);
    // Called with each context menu before it is shown; true keeps it from being shown.
    std::function<bool(QMenu*)> menuHook;
    // "Now" for relative dates.
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };

signals:
    // Entries go by id: a sync may reorder the store between a menu opening and a choice.
    void connectSaved(const QUuid& id, bool filesOnly);
    void editSaved(const QUuid& id);
    void removeSaved(const QUuid& id);
    void connectRecent(const QUuid& id);
    void saveRecent(const QUuid& id);
    void removeRecent(const QUuid& id);
    void clearRecents();
    void deleteGroup(const QString& name);
    void openSettings();
    // At the end of every paint.
    void painted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void relayout();
    int heightOf(const BookRow& row, int width) const;
    int margin() const { return layout_ == Layout::Grid ? 14 : 12; }
    QRect contentRect(int row) const;
    void paintRow(QPainter& p, int row);
    void paintSaved(QPainter& p, int row, const SavedConnection& e, const QRect& r);
    void paintCard(QPainter& p, int row, int item, const SavedConnection& e, const QRect& r);
    void paintRecent(QPainter& p, int row, const RecentConnection& e, const QRect& r);
    void paintChips(QPainter& p, int row, const QRect& r);
    void paintIPLine(QPainter& p, int row, int item, const std::vector<PartRect>& parts, const SavedConnection& e,
                     const QRect& text);
    void paintButton(QPainter& p, const QRect& r, const QString& text, bool hovered, bool prominent);
    void paintTool(QPainter& p, const QRect& r, const QString& symbol, bool hovered);
    void paintDot(QPainter& p, const QRect& r, bool online);
    void activate(const Hit& hit);
    void paintFocus(QPainter& p);
    // Moves the keyboard to the item `step` places on, or to the first or last one.
    void moveCurrent(int step);
    void moveCurrentTo(std::optional<Item> item);
    void showMenu(const Hit& hit, const QPoint& globalPos);
    // Tells screen readers which item has the focus now.
    void announceCurrent();
    const SavedConnection* savedAt(const Hit& hit) const;
    const RecentConnection* recentAt(const Hit& hit) const;
    int cardWidth() const;
    std::vector<PartRect> savedParts(int row, int item, const SavedConnection& e, const QRect& r) const;
    std::vector<QRect> chipRects(const QRect& r) const;

    AddressBookPresenter* presenter_;
    Layout layout_ = Layout::List;
    std::vector<BookRow> rows_;
    std::vector<int> tops_;  // content y of each row; one more entry for the end
    int columns_ = 1;
    int stripOffset_ = 0;
    QSet<QUuid> revealed_;
    Hit hover_;
    Hit pressed_;
    std::optional<std::pair<bool, QUuid>> current_;  // saved or recent, and its id
};

}  // namespace quenlaris::app::book
