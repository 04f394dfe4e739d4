#pragma once
// The address book as one flat list of rows, the model its canvas paints: section headers,
// recents (rows, or one strip of chips in the grid), the saved part and the saved machines (a
// row each, or rows of cards in the grid). Built from the presenter, without any widget.
#include <QString>
#include <vector>

#include "app/ui/address_book/presenter.h"

namespace quenlaris::app::book {

struct BookRow {
    enum class Kind { RecentsHeader, Recent, ChipStrip, SavedHeader, GroupHeader, Invitation, Note, Saved, CardRow };
    Kind kind;
    size_t index = 0;          // Recent: into the store's recents; Saved: into saved; GroupHeader: into groupedSaved
    std::vector<size_t> cards;  // CardRow: saved indices, left to right
    QString text;               // SavedHeader and Note
};

enum class Layout { List, Grid };

// Grid columns for a width: adaptive columns 170 to 240 wide, 12 apart.
int gridColumns(int width);

std::vector<BookRow> buildRows(const AddressBookPresenter& presenter, Layout layout, int columns);

extern const QString kAddHint;
extern const QString kNoResults;
extern const QString kEmptyGroup;

}  // namespace quenlaris::app::book
