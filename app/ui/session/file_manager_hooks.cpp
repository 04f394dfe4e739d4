#include "app/ui/session/file_manager_hooks.h"

namespace quenlaris::app::file_manager_hooks {

ViewFactory& viewFactory() {
    static ViewFactory factory;
    return factory;
}

ButtonFactory& transfersButtonFactory() {
    static ButtonFactory factory;
    return factory;
}

QWidget* makeView(ViewerSession* session, QWidget* parent) {
    QWidget* view = viewFactory() ? viewFactory()(session, parent) : nullptr;
    if (view == nullptr) view = new QWidget(parent);
    if (view->objectName().isEmpty()) view->setObjectName(QStringLiteral("fileManagerView"));
    return view;
}

QToolButton* makeTransfersButton(ViewerSession* session, QWidget* parent) {
    QToolButton* button = transfersButtonFactory() ? transfersButtonFactory()(session, parent) : nullptr;
    if (button == nullptr) button = new QToolButton(parent);
    if (button->objectName().isEmpty()) button->setObjectName(QStringLiteral("transfersButton"));
    return button;
}

}  // namespace quenlaris::app::file_manager_hooks
