#include "app/ui/address_book/rows.h"

#include <algorithm>

namespace quenlaris::app::book {

const QString kAddHint = QStringLiteral("Añade un equipo con + para conectarte de un clic con su ID y contraseña.");
const QString kNoResults = QStringLiteral("Sin resultados");
const QString kEmptyGroup = QStringLiteral("Grupo vacío. Añade o edita un equipo y elígelo aquí.");

int gridColumns(int width) { return std::max(1, (width + 12) / (170 + 12)); }

std::vector<BookRow> buildRows(const AddressBookPresenter& p, Layout layout, int columns) {
    using K = BookRow::Kind;
    std::vector<BookRow> rows;
    const bool grid = layout == Layout::Grid;
    const auto& recents = p.filteredRecents();
    if (!recents.empty()) {
        rows.push_back({K::RecentsHeader});
        if (grid) {
            rows.push_back({K::ChipStrip});
        } else {
            for (size_t i : recents) rows.push_back({K::Recent, i});
        }
    }
    const QString guardados = QStringLiteral("Guardados");
    switch (p.savedPart()) {
    case SavedPart::Invitation:
        if (!grid) rows.push_back({K::SavedHeader, 0, {}, guardados});
        rows.push_back({K::Invitation});
        return rows;
    case SavedPart::AddHint:
        if (!grid) rows.push_back({K::SavedHeader, 0, {}, guardados});
        rows.push_back({K::Note, 0, {}, kAddHint});
        return rows;
    case SavedPart::NoResults:
        if (!grid) rows.push_back({K::SavedHeader, 0, {}, guardados});
        rows.push_back({K::Note, 0, {}, kNoResults});
        return rows;
    case SavedPart::Groups:
        break;
    }
    const auto& groups = p.groupedSaved();
    const size_t n = static_cast<size_t>(std::max(1, columns));
    for (size_t g = 0; g < groups.size(); ++g) {
        rows.push_back({K::GroupHeader, g});
        const auto& items = groups[g].items;
        if (items.empty()) rows.push_back({K::Note, 0, {}, kEmptyGroup});
        if (grid) {
            for (size_t at = 0; at < items.size(); at += n) {
                BookRow row{K::CardRow};
                row.cards.assign(items.begin() + static_cast<std::ptrdiff_t>(at),
                                 items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + n)));
                rows.push_back(std::move(row));
            }
        } else {
            for (size_t i : items) rows.push_back({K::Saved, i});
        }
    }
    return rows;
}

}  // namespace quenlaris::app::book
