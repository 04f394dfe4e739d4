// The main window's "Libreta" segment: the address book view goes here.
#include "app/ui/panel_slots.h"

namespace quenlaris::app {

QWidget* makeAddressBookPanel(const ViewContext&, QWidget* parent) {
    return emptyPage(QStringLiteral("libreta"), parent);
}

}  // namespace quenlaris::app
