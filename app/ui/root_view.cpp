#include "app/ui/root_view.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/models/app_model.h"
#include "app/ui/approval_prompt.h"
#include "app/ui/main_window.h"
#include "app/ui/menu_bar_controller.h"
#include "app/ui/symbols.h"
#include "app/ui/window_manager.h"

namespace quenlaris::app {

RootView::RootView(AppModel* model, MenuBarController* menus, WindowManager* windows, QWidget* parent)
    : QWidget(parent), model_(model), menus_(menus), windows_(windows) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    if (model_->startupError()) {
        setObjectName(QStringLiteral("paginaError"));
        layout->addStretch();
        auto* icon = new QLabel(this);
        icon->setObjectName(QStringLiteral("iconoError"));
        symbols::apply(icon, QStringLiteral("exclamationmark.triangle"));
        icon->setAlignment(Qt::AlignCenter);
        layout->addWidget(icon);
        auto* title = new QLabel(QStringLiteral("No se pudo arrancar Quenlaris"), this);
        title->setObjectName(QStringLiteral("tituloError"));
        title->setTextFormat(Qt::PlainText);
        title->setAlignment(Qt::AlignCenter);
        QFont font = title->font();
        font.setPointSizeF(font.pointSizeF() * 1.4);
        font.setBold(true);
        title->setFont(font);
        layout->addWidget(title);
        auto* detail = new QLabel(*model_->startupError(), this);
        detail->setObjectName(QStringLiteral("detalleError"));
        detail->setTextFormat(Qt::PlainText);
        detail->setWordWrap(true);
        detail->setAlignment(Qt::AlignCenter);
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(detail);
        layout->addStretch();
    } else {
        setObjectName(QStringLiteral("paginaPrincipal"));
        layout->setContentsMargins(0, 0, 0, 0);
        ViewContext context;
        context.model = model_;
        context.windows = windows_;
        layout->addWidget(new MainWindow(context, this));
    }
}

void RootView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    installHooks();
}

void RootView::installHooks() {
    QPointer<AppModel> model(model_);
    QPointer<WindowManager> windows(windows_);
    menus_->showMainWindow = [windows] {
        if (windows) windows->showMain();
    };
    menus_->showSession = [windows](const QUuid& id) {
        if (windows) windows->showSession(id);
    };
    menus_->peers = [model] {
        // One entry per viewer, named by the first of its sessions that was asked for.
        std::vector<MenuPeer> in;
        if (model && model->host() != nullptr) {
            for (const ConnectedPeer& peer : model->host()->peers()) {
                auto same = std::find_if(in.begin(), in.end(), [&](const MenuPeer& p) { return p.fingerprint == peer.fingerprint; });
                const QString label = ApprovalRequestText::viewerLabel(peer.request, peer.fingerprint);
                if (same == in.end()) {
                    in.push_back({peer.fingerprint, label});
                } else if (same->label == same->fingerprint) {
                    same->label = label;
                }
            }
        }
        return in;
    };
    menus_->disconnectPeer = [model](const QString& fingerprint) {
        if (model && model->host() != nullptr) model->host()->disconnectPeer(fingerprint);
    };
    menus_->sessions = [model] {
        std::vector<MenuSession> list;
        if (!model) return list;
        for (ViewerSession* s : model->sessions()) list.push_back({s->id(), s->title(), s->estadoParaMenu()});
        return list;
    };
}

}  // namespace quenlaris::app
