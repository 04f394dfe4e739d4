#include "app/ui/session/file_manager_hooks.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include "app/ui/files/file_manager_view.h"
#include "app/ui/files/transfers_view.h"
#include "app/ui/session/tab_host.h"

namespace quenlaris::app::file_manager_hooks {

namespace {

// "Cerrar" closes the sheet the view sits in, or the page of a files-only session.
void dismissFrom(QWidget* view) {
    for (QWidget* w = view->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(w)) {
            dialog->close();
            return;
        }
        if (auto* page = qobject_cast<QMainWindow*>(w)) {
            closePage(page);
            return;
        }
    }
}

}  // namespace

ViewFactory& viewFactory() {
    static ViewFactory factory = [](ViewerSession* session, QWidget* parent) -> QWidget* {
        auto* view = new files::FileManagerView(session, {}, parent);
        QPointer<QWidget> guard(view);
        view->setDismiss([guard] {
            if (guard) dismissFrom(guard);
        });
        return view;
    };
    return factory;
}

ButtonFactory& transfersButtonFactory() {
    static ButtonFactory factory = [](ViewerSession* session, QWidget* parent) -> QToolButton* {
        return new files::TransfersButton(session, parent);
    };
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
