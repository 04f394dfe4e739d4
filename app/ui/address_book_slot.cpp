// The main window's "Libreta" segment: the address book view.
#include "app/ui/address_book/address_book_view.h"
#include "app/ui/panel_slots.h"

namespace quenlaris::app {

QWidget* makeAddressBookPanel(const ViewContext& context, QWidget* parent) {
    return new book::AddressBookView(context, parent);
}

}  // namespace quenlaris::app
