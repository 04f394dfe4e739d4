#include "app/ui/address_book/canvas.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>

#include "app/ui/address_book/texts.h"
#include "app/ui/symbols.h"
#include "app/ui/view_style.h"

namespace quenlaris::app::book {

namespace {

const QString kMask = QStringLiteral("•••.•••.•••.•••");
constexpr int kHeader = 30, kRecent = 46, kSaved = 50, kIPLine = 16, kCard = 150, kGap = 12, kStrip = 38;

QFont roleFont(FontRole::Role role) { return FontRole::font(role); }
QFont monoFont(FontRole::Role role) { return FontRole::monospaced(role); }

// At most two lines: the first broken at a word where it can be, the rest elided.
QStringList twoLines(const QString& text, const QFont& f, int width) {
    QFontMetrics fm(f);
    if (fm.horizontalAdvance(text) <= width) return {text};
    QTextLayout layout(text, f);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(width);
    const int cut = line.textLength();
    layout.endLayout();
    const QString first = text.left(cut).trimmed();
    const QString rest = text.mid(cut).trimmed();
    if (rest.isEmpty()) return {fm.elidedText(first, Qt::ElideRight, width)};
    return {fm.elidedText(first, Qt::ElideRight, width), fm.elidedText(rest, Qt::ElideRight, width)};
}

// Icons are painted many times a second: each symbol's icon is made once (a new one would parse
// its SVG again on every paint).
const QIcon& symbolIcon(const QString& name) {
    static QHash<QString, QIcon> cache;
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.insert(name, symbols::icon(name));
    return *it;
}

int buttonWidth(const QString& text) { return QFontMetrics(roleFont(FontRole::Callout)).horizontalAdvance(text) + 24; }

}  // namespace

static std::optional<QRect> partIn(const std::vector<BookCanvas::PartRect>& parts, BookCanvas::Part part) {
    for (const auto& p : parts) {
        if (p.hit.part == part) return p.rect;
    }
    return std::nullopt;
}

BookCanvas::BookCanvas(AddressBookPresenter* presenter, QWidget* parent) : QAbstractScrollArea(parent), presenter_(presenter) {
    setObjectName(QStringLiteral("libretaLienzo"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setMouseTracking(true);
    // Reached with Tab like any list; the arrows move between machines.
    setFocusPolicy(Qt::StrongFocus);
    installBookAccessibility();
    viewport()->setBackgroundRole(QPalette::Base);
    verticalScrollBar()->setSingleStep(24);
    rebuild();
}

void BookCanvas::setLayoutKind(Layout layout) {
    if (layout == layout_) return;
    layout_ = layout;
    // The lines of the other layout are new lines: every address starts hidden again.
    revealed_.clear();
    stripOffset_ = 0;
    rebuild();
}

int BookCanvas::cardWidth() const {
    const int w = viewport()->width() - 2 * margin();
    return std::min(240, (w - kGap * (columns_ - 1)) / columns_);
}

void BookCanvas::rebuild() {
    columns_ = gridColumns(viewport()->width() - 2 * 14);
    rows_ = buildRows(*presenter_, layout_, columns_);
    hover_ = pressed_ = Hit{};
    relayout();
    // The items changed: screen readers read the list again.
    if (QAccessible::isActive()) {
        QAccessibleEvent reorder(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&reorder);
    }
}

int BookCanvas::heightOf(const BookRow& row, int width) const {
    using K = BookRow::Kind;
    const auto& saved = presenter_->store()->saved();
    switch (row.kind) {
    case K::RecentsHeader:
    case K::SavedHeader:
    case K::GroupHeader: return kHeader;
    case K::Recent: return kRecent;
    case K::ChipStrip: return kStrip;
    case K::Saved: return kSaved + (saved[row.index].lastIP ? kIPLine : 0);
    case K::CardRow: {
        bool ip = false;
        for (size_t i : row.cards) ip = ip || saved[i].lastIP.has_value();
        return kCard + (ip ? kIPLine : 0) + kGap;
    }
    case K::Note: {
        QFontMetrics fm(roleFont(FontRole::Callout));
        return fm.boundingRect(QRect(0, 0, std::max(50, width), 10000), Qt::TextWordWrap, row.text).height() + 10;
    }
    case K::Invitation: {
        const int pad = layout_ == Layout::Grid ? 14 : 0;
        QFontMetrics fm(roleFont(FontRole::Callout));
        const int text = fm.boundingRect(QRect(0, 0, std::max(50, width - 2 * pad), 10000), Qt::TextWordWrap,
                                         QStringLiteral("Inicia sesión en Ajustes › Cuenta para guardar equipos y tenerlos en "
                                                        "todos tus ordenadores. Mientras tanto puedes conectar por ID y usar "
                                                        "los recientes."))
                             .height();
        return 6 + 2 * pad + 24 + 8 + text + 8 + 20 + 6;
    }
    }
    return kHeader;
}

void BookCanvas::relayout() {
    const int width = viewport()->width() - 2 * margin();
    tops_.assign(rows_.size() + 1, 0);
    int y = 8;
    for (size_t i = 0; i < rows_.size(); ++i) {
        tops_[i] = y;
        y += heightOf(rows_[i], width);
    }
    tops_[rows_.size()] = y;
    const int total = y + 14;
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, std::max(0, total - viewport()->height()));
    viewport()->update();
}

QRect BookCanvas::rowRect(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
    const int y = tops_[row] - verticalScrollBar()->value();
    return QRect(0, y, viewport()->width(), tops_[row + 1] - tops_[row]);
}

QRect BookCanvas::contentRect(int row) const { return rowRect(row).adjusted(margin(), 0, -margin(), 0); }

std::vector<QRect> BookCanvas::chipRects(const QRect& r) const {
    std::vector<QRect> out;
    QFontMetrics fm(roleFont(FontRole::Body));
    int x = r.left() - stripOffset_;
    const auto& recents = presenter_->store()->recents();
    for (size_t i : presenter_->filteredRecents()) {
        const int w = 10 + 16 + 6 + fm.horizontalAdvance(shownText(recents[i].label)) + 10;
        out.emplace_back(x, r.top() + (r.height() - 28) / 2, w, 28);
        x += w + 8;
    }
    return out;
}

std::vector<BookCanvas::PartRect> BookCanvas::savedParts(int row, int item, const SavedConnection& e, const QRect& r) const {
    std::vector<PartRect> out;
    auto add = [&](Part part, const QRect& rect) { out.push_back({{row, part, item}, rect}); };
    const QString conectar = QStringLiteral("Conectar");
    if (layout_ == Layout::List) {
        const QRect icon(r.left(), r.top() + (kSaved - 28) / 2, 28, 28);
        add(Part::Dot, QRect(icon.right() - 13 + 4, icon.bottom() - 13 + 4, 14, 14));
        const QRect files(r.right() - 25, r.top() + (kSaved - 24) / 2, 26, 24);
        const QRect connect(files.left() - 6 - buttonWidth(conectar), files.top(), buttonWidth(conectar), 24);
        add(Part::Files, files);
        add(Part::Connect, connect);
        int textRight = connect.left() - 10;
        if (e.hasPassword) {
            const QRect key(connect.left() - 8 - 14, r.top() + (kSaved - 14) / 2, 14, 14);
            add(Part::Key, key);
            textRight = key.left() - 8;
        }
        if (e.lastIP) {
            QFontMetrics fm(monoFont(FontRole::Caption));
            const int x = icon.right() + 11;
            const int y = r.top() + kSaved - 6;
            const QString shown = revealed_.contains(e.id) ? *e.lastIP : kMask;
            const QRect text(x, y, std::min(fm.horizontalAdvance(shown) + 2, std::max(0, textRight - x - 44)), kIPLine);
            const QRect eye(text.right() + 5, y, 16, 16);
            QRect line = text.united(eye);
            add(Part::Reveal, eye);
            if (revealed_.contains(e.id)) {
                const QRect copy(eye.right() + 5, y, 16, 16);
                add(Part::Copy, copy);
                line = line.united(copy);
            }
            add(Part::IPLine, line);
        }
    } else {
        const QRect icon(r.center().x() - 17, r.top() + 12 + 4, 34, 34);
        add(Part::Dot, QRect(icon.right() - 13 + 5, icon.bottom() - 13 + 3, 14, 14));
        const int bw = buttonWidth(conectar);
        const int bx = r.center().x() - (bw + 6 + 26) / 2;
        const QRect connect(bx, r.bottom() - 12 - 24, bw, 24);
        add(Part::Connect, connect);
        add(Part::Files, QRect(connect.right() + 7, connect.top(), 26, 24));
        const QFont headline = roleFont(FontRole::Headline);
        QFontMetrics hm(headline);
        const int aliasTop = icon.bottom() + 9;
        if (e.hasPassword) {
            int widest = 0;
            for (const QString& l : twoLines(shownText(e.alias), headline, r.width() - 24 - 18))
                widest = std::max(widest, hm.horizontalAdvance(l));
            add(Part::Key, QRect(r.center().x() + widest / 2 + 4, aliasTop + 2, 14, 14));
        }
        if (e.lastIP) {
            QFontMetrics fm(monoFont(FontRole::Caption));
            const QString shown = revealed_.contains(e.id) ? *e.lastIP : kMask;
            const int y = aliasTop + 2 * hm.lineSpacing() + 2 + QFontMetrics(monoFont(FontRole::Caption)).lineSpacing() + 2;
            const bool open = revealed_.contains(e.id);
            const int textW = std::min(fm.horizontalAdvance(shown) + 2, r.width() - 24 - (open ? 42 : 21));
            const int lineW = textW + 21 + (open ? 21 : 0);
            const QRect text(r.center().x() - lineW / 2, y, textW, kIPLine);
            const QRect eye(text.right() + 5, y, 16, 16);
            QRect line = text.united(eye);
            add(Part::Reveal, eye);
            if (open) {
                const QRect copy(eye.right() + 5, y, 16, 16);
                add(Part::Copy, copy);
                line = line.united(copy);
            }
            add(Part::IPLine, line);
        }
    }
    add(Part::Body, r);
    return out;
}

std::vector<BookCanvas::PartRect> BookCanvas::parts(int row) const {
    using K = BookRow::Kind;
    std::vector<PartRect> out;
    if (row < 0 || row >= static_cast<int>(rows_.size())) return out;
    const BookRow& b = rows_[row];
    const QRect r = contentRect(row);
    QFontMetrics callout(roleFont(FontRole::Callout));
    switch (b.kind) {
    case K::RecentsHeader:
        if (presenter_->showsClearRecents()) {
            const int w = callout.horizontalAdvance(QStringLiteral("Vaciar")) + 16;
            out.push_back({{row, Part::Clear, -1}, QRect(r.right() - w + 1, r.top() + 4, w, 22)});
        }
        break;
    case K::GroupHeader: {
        const SavedGroup& g = presenter_->groupedSaved()[b.index];
        if (g.items.empty() && g.name) out.push_back({{row, Part::Trash, -1}, QRect(r.right() - 21, r.top() + 4, 22, 22)});
        break;
    }
    case K::Recent: {
        const QString conectar = QStringLiteral("Conectar");
        out.push_back({{row, Part::Connect, -1}, QRect(r.right() - buttonWidth(conectar) + 1, r.top() + (kRecent - 24) / 2,
                                                       buttonWidth(conectar), 24)});
        out.push_back({{row, Part::Body, -1}, r});
        break;
    }
    case K::ChipStrip: {
        const auto rects = chipRects(r);
        for (int i = 0; i < static_cast<int>(rects.size()); ++i) out.push_back({{row, Part::Connect, i}, rects[i]});
        break;
    }
    case K::Saved: {
        auto p = savedParts(row, -1, presenter_->store()->saved()[b.index], r);
        out.insert(out.end(), p.begin(), p.end());
        break;
    }
    case K::CardRow: {
        const int w = cardWidth();
        const int h = r.height() - kGap;
        for (int i = 0; i < static_cast<int>(b.cards.size()); ++i) {
            const QRect card(r.left() + i * (w + kGap), r.top(), w, h);
            auto p = savedParts(row, i, presenter_->store()->saved()[b.cards[i]], card);
            out.insert(out.end(), p.begin(), p.end());
        }
        break;
    }
    case K::Invitation: {
        const int pad = layout_ == Layout::Grid ? 14 : 0;
        const QRect inner = r.adjusted(pad, 6 + pad, -pad, -6 - pad);
        const int w = callout.horizontalAdvance(QStringLiteral("Abrir Ajustes")) + 4;
        out.push_back({{row, Part::Settings, -1}, QRect(inner.left(), inner.bottom() - 19, w, 20)});
        break;
    }
    case K::SavedHeader:
    case K::Note: break;
    }
    return out;
}

std::optional<QRect> BookCanvas::partRect(int row, Part part, int item) const {
    // A card's parts alone: painting asks for them card by card.
    if (row >= 0 && row < static_cast<int>(rows_.size()) && rows_[row].kind == BookRow::Kind::CardRow && item >= 0 &&
        item < static_cast<int>(rows_[row].cards.size())) {
        const QRect r = contentRect(row);
        const int w = cardWidth();
        const QRect card(r.left() + item * (w + kGap), r.top(), w, r.height() - kGap);
        for (const auto& p : savedParts(row, item, presenter_->store()->saved()[rows_[row].cards[item]], card)) {
            if (p.hit.part == part) return p.rect;
        }
        return std::nullopt;
    }
    for (const auto& p : parts(row)) {
        if (p.hit.part == part && p.hit.item == item) return p.rect;
    }
    return std::nullopt;
}

BookCanvas::Hit BookCanvas::hitAt(const QPoint& pos) const {
    const int y = pos.y() + verticalScrollBar()->value();
    auto it = std::upper_bound(tops_.begin(), tops_.end() - 1, y);
    const int row = static_cast<int>(it - tops_.begin()) - 1;
    if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
    for (const auto& p : parts(row)) {
        if (p.rect.contains(pos)) return p.hit;
    }
    return {row, Part::None, -1};
}

const SavedConnection* BookCanvas::savedAt(const Hit& hit) const {
    if (hit.row < 0 || hit.row >= static_cast<int>(rows_.size())) return nullptr;
    const BookRow& b = rows_[hit.row];
    const auto& saved = presenter_->store()->saved();
    if (b.kind == BookRow::Kind::Saved) return &saved[b.index];
    if (b.kind == BookRow::Kind::CardRow && hit.item >= 0 && hit.item < static_cast<int>(b.cards.size()))
        return &saved[b.cards[hit.item]];
    return nullptr;
}

const RecentConnection* BookCanvas::recentAt(const Hit& hit) const {
    if (hit.row < 0 || hit.row >= static_cast<int>(rows_.size())) return nullptr;
    const BookRow& b = rows_[hit.row];
    const auto& recents = presenter_->store()->recents();
    if (b.kind == BookRow::Kind::Recent) return &recents[b.index];
    if (b.kind == BookRow::Kind::ChipStrip && hit.item >= 0 &&
        hit.item < static_cast<int>(presenter_->filteredRecents().size()))
        return &recents[presenter_->filteredRecents()[hit.item]];
    return nullptr;
}

QString BookCanvas::toolTipFor(const Hit& hit) const {
    const SavedConnection* s = savedAt(hit);
    switch (hit.part) {
    case Part::Dot: {
        if (!s) return {};
        const auto online = presenter_->presence(*s);
        if (!online) return {};
        return *online ? QStringLiteral("Conectado") : QStringLiteral("Desconectado");
    }
    case Part::Key: return QStringLiteral("Con contraseña guardada: conecta de un clic");
    case Part::Files: return QStringLiteral("Sólo transferir archivos, sin ver ni controlar la pantalla");
    case Part::Reveal:
        return s && revealed_.contains(s->id) ? QStringLiteral("Ocultar la IP pública") : QStringLiteral("Ver la IP pública");
    case Part::Copy: return QStringLiteral("Copiar la IP");
    case Part::IPLine: {
        QString text = QStringLiteral("IP pública vista en la última conexión");
        if (s && s->lastIPSeen) text += QStringLiteral(", ") + relativeDate(*s->lastIPSeen, clock());
        return text;
    }
    case Part::Trash: return QStringLiteral("Borrar este grupo vacío");
    case Part::Connect: return rows_[hit.row].kind == BookRow::Kind::ChipStrip ? QStringLiteral("Conectar") : QString();
    default: return {};
    }
}

std::optional<std::pair<int, int>> BookCanvas::locateSaved(const QUuid& id) const {
    const auto& saved = presenter_->store()->saved();
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
        const BookRow& b = rows_[r];
        if (b.kind == BookRow::Kind::Saved && saved[b.index].id == id) return std::pair{r, -1};
        if (b.kind == BookRow::Kind::CardRow) {
            for (int i = 0; i < static_cast<int>(b.cards.size()); ++i) {
                if (saved[b.cards[i]].id == id) return std::pair{r, i};
            }
        }
    }
    return std::nullopt;
}

std::optional<std::pair<int, int>> BookCanvas::locateRecent(const QUuid& id) const {
    const auto& recents = presenter_->store()->recents();
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
        const BookRow& b = rows_[r];
        if (b.kind == BookRow::Kind::Recent && recents[b.index].id == id) return std::pair{r, -1};
        if (b.kind == BookRow::Kind::ChipStrip) {
            const auto& f = presenter_->filteredRecents();
            for (int i = 0; i < static_cast<int>(f.size()); ++i) {
                if (recents[f[i]].id == id) return std::pair{r, i};
            }
        }
    }
    return std::nullopt;
}

void BookCanvas::reveal(int row) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    const int top = tops_[row], bottom = tops_[row + 1];
    auto* bar = verticalScrollBar();
    if (top < bar->value()) bar->setValue(top);
    else if (bottom > bar->value() + viewport()->height()) bar->setValue(bottom - viewport()->height());
}

std::optional<bool> BookCanvas::dotShown(const QUuid& id) const {
    if (!locateSaved(id)) return std::nullopt;
    for (const auto& e : presenter_->store()->saved()) {
        if (e.id == id) return presenter_->presence(e);
    }
    return std::nullopt;
}

QString BookCanvas::shownAlias(const QUuid& id) const {
    const auto at = locateSaved(id);
    if (!at) return {};
    const SavedConnection* e = savedAt({at->first, Part::Body, at->second});
    if (layout_ == Layout::Grid) {
        const int w = cardWidth() - 24 - (e->hasPassword ? 18 : 0);
        return twoLines(shownText(e->alias), roleFont(FontRole::Headline), w).join(u'\n');
    }
    const QRect r = contentRect(at->first);
    int right = r.right() - 26 - 6 - buttonWidth(QStringLiteral("Conectar")) - 10 - (e->hasPassword ? 30 : 0);
    return QFontMetrics(roleFont(FontRole::Body)).elidedText(shownText(e->alias), Qt::ElideRight, right - (r.left() + 38));
}

QString BookCanvas::shownTarget(const QUuid& id) const {
    const auto at = locateSaved(id);
    if (!at) return {};
    const SavedConnection* e = savedAt({at->first, Part::Body, at->second});
    QFontMetrics fm(monoFont(FontRole::Caption));
    if (layout_ == Layout::Grid) return fm.elidedText(targetText(e->target), Qt::ElideMiddle, cardWidth() - 24);
    const QRect r = contentRect(at->first);
    int right = r.right() - 26 - 6 - buttonWidth(QStringLiteral("Conectar")) - 10 - (e->hasPassword ? 30 : 0);
    return fm.elidedText(targetText(e->target), Qt::ElideMiddle, right - (r.left() + 38));
}

QString BookCanvas::shownIP(const QUuid& id) const {
    for (const auto& e : presenter_->store()->saved()) {
        if (e.id == id && e.lastIP) return revealed_.contains(id) ? *e.lastIP : kMask;
    }
    return {};
}

void BookCanvas::paintButton(QPainter& p, const QRect& r, const QString& text, bool hovered, bool prominent) {
    QStyleOptionButton opt;
    opt.initFrom(viewport());
    opt.rect = r;
    opt.text = text;
    opt.state = QStyle::State_Enabled | QStyle::State_Raised;
    if (hovered) opt.state |= QStyle::State_MouseOver;
    if (prominent) opt.features |= QStyleOptionButton::DefaultButton;
    p.save();
    p.setFont(roleFont(FontRole::Callout));
    opt.fontMetrics = p.fontMetrics();
    style()->drawControl(QStyle::CE_PushButton, &opt, &p, viewport());
    p.restore();
}

void BookCanvas::paintTool(QPainter& p, const QRect& r, const QString& symbol, bool hovered) {
    if (hovered) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Midlight));
        p.drawRoundedRect(r, 5, 5);
        p.restore();
    }
    const int side = std::min(r.width(), r.height()) - 6;
    symbolIcon(symbol).paint(&p, QRect(r.center().x() - side / 2, r.center().y() - side / 2, side, side));
}

void BookCanvas::paintDot(QPainter& p, const QRect& r, bool online) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 64));
    p.drawEllipse(QRectF(r).translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(online ? Colors::green() : Colors::red());
    p.setPen(QPen(palette().color(QPalette::Window), 2.5));
    p.drawEllipse(QRectF(r).adjusted(1.25, 1.25, -1.25, -1.25));
    p.restore();
}

void BookCanvas::paintIPLine(QPainter& p, int row, int item, const std::vector<PartRect>& ps, const SavedConnection& e,
                             const QRect& text) {
    const bool open = revealed_.contains(e.id);
    p.setFont(monoFont(FontRole::Caption));
    p.setPen(Colors::secondaryText());
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, p.fontMetrics().elidedText(open ? *e.lastIP : kMask, Qt::ElideMiddle, text.width()));
    if (auto eye = partIn(ps, Part::Reveal))
        paintTool(p, *eye, open ? QStringLiteral("eye.slash") : QStringLiteral("eye"), hover_ == Hit{row, Part::Reveal, item});
    if (auto copy = partIn(ps, Part::Copy))
        paintTool(p, *copy, QStringLiteral("doc.on.doc"), hover_ == Hit{row, Part::Copy, item});
}

void BookCanvas::paintSaved(QPainter& p, int row, const SavedConnection& e, const QRect& r) {
    const auto ps = savedParts(row, -1, e, r);
    const QRect icon(r.left(), r.top() + (kSaved - 28) / 2, 28, 28);
    symbolIcon(QStringLiteral("desktopcomputer")).paint(&p, icon);
    if (auto online = presenter_->presence(e)) paintDot(p, *partIn(ps, Part::Dot), *online);
    const QRect connect = *partIn(ps, Part::Connect);
    paintButton(p, connect, QStringLiteral("Conectar"), hover_ == Hit{row, Part::Connect, -1}, true);
    paintTool(p, *partIn(ps, Part::Files), QStringLiteral("folder"), hover_ == Hit{row, Part::Files, -1});
    int right = connect.left() - 10;
    if (auto key = partIn(ps, Part::Key)) {
        symbolIcon(QStringLiteral("key.fill")).paint(&p, *key);
        right = key->left() - 8;
    }
    const int x = icon.right() + 11;
    const QFont body = roleFont(FontRole::Body);
    const QFont caption = monoFont(FontRole::Caption);
    const int bodyH = QFontMetrics(body).lineSpacing(), capH = QFontMetrics(caption).lineSpacing();
    int y = r.top() + (kSaved - bodyH - 2 - capH) / 2;
    p.setFont(body);
    p.setPen(palette().color(QPalette::Text));
    p.drawText(QRect(x, y, right - x, bodyH), Qt::AlignLeft | Qt::AlignVCenter,
               p.fontMetrics().elidedText(shownText(e.alias), Qt::ElideRight, right - x));
    y += bodyH + 2;
    p.setFont(caption);
    p.setPen(Colors::secondaryText());
    p.drawText(QRect(x, y, right - x, capH), Qt::AlignLeft | Qt::AlignVCenter,
               p.fontMetrics().elidedText(targetText(e.target), Qt::ElideMiddle, right - x));
    if (e.lastIP) {
        if (auto line = partIn(ps, Part::IPLine)) {
            const QRect eye = *partIn(ps, Part::Reveal);
            paintIPLine(p, row, -1, ps, e, QRect(line->left(), line->top(), eye.left() - 5 - line->left(), kIPLine));
        }
    }
}

void BookCanvas::paintCard(QPainter& p, int row, int item, const SavedConnection& e, const QRect& r) {
    const bool over = hover_.row == row && hover_.item == item && hover_.part != Part::None;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QColor border = over ? Colors::accent() : Colors::secondaryText();
    border.setAlphaF(over ? 0.6f : 0.2f);
    p.setPen(QPen(border, 1));
    p.setBrush(palette().color(QPalette::AlternateBase));
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.restore();
    const auto ps = savedParts(row, item, e, r);
    const QRect icon(r.center().x() - 17, r.top() + 16, 34, 34);
    symbolIcon(QStringLiteral("desktopcomputer")).paint(&p, icon);
    if (auto online = presenter_->presence(e)) paintDot(p, *partIn(ps, Part::Dot), *online);
    const QFont headline = roleFont(FontRole::Headline);
    const QStringList lines = twoLines(shownText(e.alias), headline, r.width() - 24 - (e.hasPassword ? 18 : 0));
    QFontMetrics hm(headline);
    int y = icon.bottom() + 9;
    p.setFont(headline);
    p.setPen(palette().color(QPalette::Text));
    for (const QString& l : lines) {
        p.drawText(QRect(r.left() + 12, y, r.width() - 24, hm.lineSpacing()), Qt::AlignHCenter | Qt::AlignVCenter, l);
        y += hm.lineSpacing();
    }
    if (auto key = partIn(ps, Part::Key)) symbolIcon(QStringLiteral("key.fill")).paint(&p, *key);
    y = icon.bottom() + 9 + 2 * hm.lineSpacing() + 2;
    const QFont caption = monoFont(FontRole::Caption);
    p.setFont(caption);
    p.setPen(Colors::secondaryText());
    const int capH = p.fontMetrics().lineSpacing();
    p.drawText(QRect(r.left() + 12, y, r.width() - 24, capH), Qt::AlignHCenter | Qt::AlignVCenter,
               p.fontMetrics().elidedText(targetText(e.target), Qt::ElideMiddle, r.width() - 24));
    if (e.lastIP) {
        if (auto line = partIn(ps, Part::IPLine)) {
            const QRect eye = *partIn(ps, Part::Reveal);
            paintIPLine(p, row, item, ps, e, QRect(line->left(), line->top(), eye.left() - 5 - line->left(), kIPLine));
        }
    }
    paintButton(p, *partIn(ps, Part::Connect), QStringLiteral("Conectar"), hover_ == Hit{row, Part::Connect, item}, true);
    paintTool(p, *partIn(ps, Part::Files), QStringLiteral("folder"), hover_ == Hit{row, Part::Files, item});
}

void BookCanvas::paintRecent(QPainter& p, int row, const RecentConnection& e, const QRect& r) {
    const QRect icon(r.left(), r.top() + (kRecent - 22) / 2, 22, 22);
    symbolIcon(e.target.isByID() ? QStringLiteral("number.circle") : QStringLiteral("network")).paint(&p, icon);
    const QRect connect = *partRect(row, Part::Connect);
    paintButton(p, connect, QStringLiteral("Conectar"), hover_ == Hit{row, Part::Connect, -1}, false);
    const int x = r.left() + 24 + 10;
    const int w = connect.left() - 10 - x;
    const QFont label = e.target.isByID() ? FontRole::rounded(roleFont(FontRole::Body).pointSizeF(), QFont::Normal)
                                          : roleFont(FontRole::Body);
    const QFont caption = roleFont(FontRole::Caption);
    const int lh = QFontMetrics(label).lineSpacing(), ch = QFontMetrics(caption).lineSpacing();
    int y = r.top() + (kRecent - lh - 2 - ch) / 2;
    p.setFont(label);
    p.setPen(palette().color(QPalette::Text));
    p.drawText(QRect(x, y, w, lh), Qt::AlignLeft | Qt::AlignVCenter,
               p.fontMetrics().elidedText(shownText(e.label), Qt::ElideRight, w));
    p.setFont(caption);
    p.setPen(Colors::secondaryText());
    p.drawText(QRect(x, y + lh + 2, w, ch), Qt::AlignLeft | Qt::AlignVCenter, relativeDate(e.at, clock()));
}

void BookCanvas::paintChips(QPainter& p, int row, const QRect& r) {
    const auto rects = chipRects(r);
    const auto& recents = presenter_->store()->recents();
    p.save();
    p.setClipRect(r);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < static_cast<int>(rects.size()); ++i) {
        const RecentConnection& e = recents[presenter_->filteredRecents()[i]];
        const QRect c = rects[i];
        QColor fill = palette().color(QPalette::Mid);
        fill.setAlphaF(hover_ == Hit{row, Part::Connect, i} ? 0.5f : 0.3f);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(c), c.height() / 2.0, c.height() / 2.0);
        symbolIcon(e.target.isByID() ? QStringLiteral("number.circle") : QStringLiteral("network"))
            .paint(&p, QRect(c.left() + 10, c.top() + 6, 16, 16));
        p.setFont(roleFont(FontRole::Body));
        p.setPen(palette().color(QPalette::Text));
        p.drawText(QRect(c.left() + 32, c.top(), c.width() - 42, c.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   shownText(e.label));
    }
    p.restore();
}

void BookCanvas::paintRow(QPainter& p, int row) {
    using K = BookRow::Kind;
    const BookRow& b = rows_[row];
    const QRect r = contentRect(row);
    const bool grid = layout_ == Layout::Grid;
    auto header = [&](const QString& title, bool strong) {
        p.setFont(roleFont(strong ? FontRole::Headline : FontRole::Callout));
        p.setPen(strong ? palette().color(QPalette::Text) : Colors::secondaryText());
        p.drawText(r.adjusted(0, 0, -60, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(title, Qt::ElideRight, r.width() - 60));
    };
    switch (b.kind) {
    case K::RecentsHeader:
        header(QStringLiteral("Recientes"), grid);
        if (auto clear = partRect(row, Part::Clear)) {
            p.setFont(roleFont(FontRole::Callout));
            p.setPen(hover_ == Hit{row, Part::Clear, -1} ? Colors::accent() : Colors::secondaryText());
            p.drawText(*clear, Qt::AlignCenter, QStringLiteral("Vaciar"));
        }
        break;
    case K::SavedHeader: header(b.text, false); break;
    case K::GroupHeader: {
        const SavedGroup& g = presenter_->groupedSaved()[b.index];
        const QString title = g.name ? shownText(*g.name) : QStringLiteral("Sin grupo");
        const auto trash = partRect(row, Part::Trash);
        const QString count = QString::number(g.items.size());
        QFontMetrics cm(roleFont(FontRole::Caption));
        const int countW = cm.horizontalAdvance(count);
        p.setFont(roleFont(grid ? FontRole::Headline : FontRole::Callout));
        QFontMetrics tm = p.fontMetrics();
        const int room = r.width() - countW - 40;
        const QString t = tm.elidedText(title, Qt::ElideRight, room);
        p.setPen(grid ? palette().color(QPalette::Text) : Colors::secondaryText());
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, t);
        p.setFont(roleFont(FontRole::Caption));
        p.setPen(Colors::secondaryText());
        if (grid) {
            p.drawText(QRect(r.left() + tm.horizontalAdvance(t) + 6, r.top(), countW + 2, r.height()), Qt::AlignVCenter, count);
        } else {
            const int right = trash ? trash->left() - 6 : r.right();
            p.drawText(QRect(right - countW - 1, r.top(), countW + 2, r.height()), Qt::AlignVCenter | Qt::AlignRight, count);
        }
        if (trash) paintTool(p, *trash, QStringLiteral("trash"), hover_ == Hit{row, Part::Trash, -1});
        break;
    }
    case K::Note:
        p.setFont(roleFont(FontRole::Callout));
        p.setPen(Colors::secondaryText());
        p.drawText(r.adjusted(0, 4, 0, -4), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, b.text);
        break;
    case K::Invitation: {
        const int pad = grid ? 14 : 0;
        if (grid) {
            p.save();
            p.setRenderHint(QPainter::Antialiasing);
            QColor fill = palette().color(QPalette::Mid);
            fill.setAlphaF(0.15f);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(QRectF(r.adjusted(0, 6, 0, -6)), 10, 10);
            p.restore();
        }
        const QRect inner = r.adjusted(pad, 6 + pad, -pad, -6 - pad);
        symbolIcon(QStringLiteral("person.crop.circle.badge.exclamationmark")).paint(&p, QRect(inner.left(), inner.top() + 2, 20, 20));
        p.setFont(roleFont(FontRole::Headline));
        p.setPen(palette().color(QPalette::Text));
        p.drawText(QRect(inner.left() + 26, inner.top(), inner.width() - 26, 24), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Tu libreta va con tu cuenta"));
        p.setFont(roleFont(FontRole::Callout));
        p.setPen(Colors::secondaryText());
        p.drawText(QRect(inner.left(), inner.top() + 32, inner.width(), inner.height() - 32 - 28),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                   QStringLiteral("Inicia sesión en Ajustes › Cuenta para guardar equipos y tenerlos en todos tus "
                                  "ordenadores. Mientras tanto puedes conectar por ID y usar los recientes."));
        if (auto link = partRect(row, Part::Settings)) {
            QFont f = roleFont(FontRole::Callout);
            f.setUnderline(hover_ == Hit{row, Part::Settings, -1});
            p.setFont(f);
            p.setPen(palette().color(QPalette::Link));
            p.drawText(*link, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Abrir Ajustes"));
        }
        break;
    }
    case K::Recent: paintRecent(p, row, presenter_->store()->recents()[b.index], r); break;
    case K::ChipStrip: paintChips(p, row, r); break;
    case K::Saved: paintSaved(p, row, presenter_->store()->saved()[b.index], r); break;
    case K::CardRow: {
        const int w = cardWidth();
        for (int i = 0; i < static_cast<int>(b.cards.size()); ++i) {
            paintCard(p, row, i, presenter_->store()->saved()[b.cards[i]],
                      QRect(r.left() + i * (w + kGap), r.top(), w, r.height() - kGap));
        }
        break;
    }
    }
}

void BookCanvas::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    const int top = verticalScrollBar()->value();
    const int bottom = top + viewport()->height();
    auto first = std::upper_bound(tops_.begin(), tops_.end() - 1, top);
    int row = std::max(0, static_cast<int>(first - tops_.begin()) - 1);
    for (; row < static_cast<int>(rows_.size()) && tops_[row] < bottom; ++row) paintRow(p, row);
    paintFocus(p);
    p.end();
    emit painted();
}

void BookCanvas::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    const int columns = gridColumns(viewport()->width() - 2 * 14);
    if (layout_ == Layout::Grid && columns != columns_) {
        rebuild();
    } else {
        relayout();
    }
}

void BookCanvas::mouseMoveEvent(QMouseEvent* event) {
    Hit hit = hitAt(event->position().toPoint());
    if (!(hit == hover_)) {
        hover_ = hit;
        viewport()->update();
    }
    const bool clickable = hit.part != Part::None && hit.part != Part::Body && hit.part != Part::Key &&
                           hit.part != Part::Dot && hit.part != Part::IPLine;
    viewport()->setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void BookCanvas::leaveEvent(QEvent* event) {
    QAbstractScrollArea::leaveEvent(event);
    hover_ = Hit{};
    viewport()->update();
}

void BookCanvas::mousePressEvent(QMouseEvent* event) {
    const Hit hit = hitAt(event->position().toPoint());
    if (const SavedConnection* s = savedAt(hit)) setCurrentItem(true, s->id);
    else if (const RecentConnection* r = recentAt(hit)) setCurrentItem(false, r->id);
    if (event->button() == Qt::LeftButton) pressed_ = hit;
}

void BookCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const Hit hit = hitAt(event->position().toPoint());
    const Hit pressed = pressed_;
    pressed_ = Hit{};
    if (hit == pressed) activate(hit);
}

void BookCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const Hit hit = hitAt(event->position().toPoint());
    // Buttons inside take their own clicks; anywhere else on the item connects.
    if (hit.part != Part::Body && hit.part != Part::Key && hit.part != Part::Dot && hit.part != Part::IPLine) return;
    if (const SavedConnection* s = savedAt(hit)) {
        emit connectSaved(s->id, false);
    } else if (const RecentConnection* r = recentAt(hit)) {
        emit connectRecent(r->id);
    }
}

void BookCanvas::activate(const Hit& hit) {
    const SavedConnection* s = savedAt(hit);
    const RecentConnection* r = recentAt(hit);
    switch (hit.part) {
    case Part::Connect:
        if (s) emit connectSaved(s->id, false);
        else if (r) emit connectRecent(r->id);
        break;
    case Part::Files:
        if (s) emit connectSaved(s->id, true);
        break;
    case Part::Reveal:
        if (s) {
            if (revealed_.contains(s->id)) revealed_.remove(s->id);
            else revealed_.insert(s->id);
            viewport()->update();
        }
        break;
    case Part::Copy:
        if (s && s->lastIP && revealed_.contains(s->id)) QGuiApplication::clipboard()->setText(*s->lastIP);
        break;
    case Part::Clear: emit clearRecents(); break;
    case Part::Trash: {
        const SavedGroup& g = presenter_->groupedSaved()[rows_[hit.row].index];
        if (g.name) emit deleteGroup(*g.name);
        break;
    }
    case Part::Settings: emit openSettings(); break;
    default: break;
    }
}

QMenu* BookCanvas::menuFor(const Hit& hit) {
    const SavedConnection* s = savedAt(hit);
    const RecentConnection* r = recentAt(hit);
    if (!s && !r) return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("menuLibreta"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (s) {
        const QUuid i = s->id;
        menu->addAction(QStringLiteral("Conectar"), this, [this, i] { emit connectSaved(i, false); });
        menu->addAction(QStringLiteral("Sólo transferir archivos"), this, [this, i] { emit connectSaved(i, true); });
        menu->addAction(QStringLiteral("Editar"), this, [this, i] { emit editSaved(i); });
        menu->addSeparator();
        QAction* remove = menu->addAction(QStringLiteral("Eliminar"), this, [this, i] { emit removeSaved(i); });
        remove->setProperty("destructive", true);
    } else {
        const QUuid i = r->id;
        menu->addAction(QStringLiteral("Conectar"), this, [this, i] { emit connectRecent(i); });
        if (presenter_->canSave(*r))
            menu->addAction(QStringLiteral("Guardar en la libreta"), this, [this, i] { emit saveRecent(i); });
        menu->addSeparator();
        QAction* remove = menu->addAction(QStringLiteral("Quitar de recientes"), this, [this, i] { emit removeRecent(i); });
        remove->setProperty("destructive", true);
    }
    return menu;
}

void BookCanvas::contextMenuEvent(QContextMenuEvent* event) {
    // The menu key opens the menu of the keyboard's item, wherever the pointer is.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        if (const auto item = currentItem()) {
            showMenu({item->row, Part::Body, item->item}, viewport()->mapToGlobal(itemRect(*item).center()));
        }
        return;
    }
    const Hit hit = hitAt(viewport()->mapFrom(this, event->pos()));
    if (const SavedConnection* s = savedAt(hit)) setCurrentItem(true, s->id);
    else if (const RecentConnection* r = recentAt(hit)) setCurrentItem(false, r->id);
    showMenu(hit, event->globalPos());
}

void BookCanvas::showMenu(const Hit& hit, const QPoint& globalPos) {
    QMenu* menu = menuFor(hit);
    if (!menu) return;
    if (menuHook && menuHook(menu)) return;
    menu->popup(globalPos);
}

void BookCanvas::wheelEvent(QWheelEvent* event) {
    // The chip strip scrolls sideways (a sideways wheel, or Shift with the wheel) without bars.
    const Hit hit = hitAt(event->position().toPoint());
    const bool sideways = event->angleDelta().x() != 0 || (event->modifiers() & Qt::ShiftModifier);
    if (hit.row >= 0 && rows_[hit.row].kind == BookRow::Kind::ChipStrip && sideways) {
        const int delta = event->angleDelta().x() != 0 ? event->angleDelta().x() : event->angleDelta().y();
        const auto rects = chipRects(contentRect(hit.row));
        const int full = rects.empty() ? 0 : rects.back().right() + stripOffset_ - contentRect(hit.row).left();
        stripOffset_ = std::clamp(stripOffset_ - delta / 2, 0, std::max(0, full - contentRect(hit.row).width()));
        viewport()->update();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

bool BookCanvas::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = toolTipFor(hitAt(help->pos()));
        if (text.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(help->globalPos(), text, viewport());
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace quenlaris::app::book
