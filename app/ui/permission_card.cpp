#include "app/ui/permission_card.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/desktop/restarter.h"
#include <quenlaris.h>
#include "app/ui/symbols.h"
#include "app/ui/view_style.h"

namespace quenlaris::app {

PermissionCard::Spec PermissionCard::screenRecording() {
    return {QStringLiteral("Falta permiso para compartir la pantalla"),
            QStringLiteral("Sin él, quien conecte verá una pantalla en negro. En Linux hace falta una sesión X11: en "
                           "Wayland no se puede leer la pantalla."),
            QStringLiteral("Conceder"), Permission::SettingsPane::ScreenRecording, true};
}

PermissionCard::Spec PermissionCard::accessibility() {
    return {QStringLiteral("Falta permiso para dejarse controlar"),
            QStringLiteral("Sin él, la pantalla se verá pero el ratón y el teclado del otro no harán nada — y parecerá "
                           "un problema de red."),
            QStringLiteral("Ver cómo"), Permission::SettingsPane::Accessibility, false};
}

PermissionCard::Actions PermissionCard::Actions::system() {
    Actions a;
    a.requestScreenRecording = [] { return ql_permission_request_screen_recording(); };
    a.openSettings = [](Permission::SettingsPane pane) { Permission::openSettings(pane); };
    a.restart = [] { AppRestarter::restart([] { QApplication::quit(); }); };
    return a;
}

PermissionCard::PermissionCard(Spec spec, std::function<void()> onRefresh, Actions actions, QWidget* parent)
    : QWidget(parent), spec_(std::move(spec)), onRefresh_(std::move(onRefresh)), actions_(std::move(actions)) {
    const bool screen = spec_.pane == Permission::SettingsPane::ScreenRecording;
    setObjectName(screen ? QStringLiteral("tarjetaPantalla") : QStringLiteral("tarjetaControl"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* box = new QGroupBox(this);
    outer->addWidget(box);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    QWidget* title = symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), spec_.title, FontRole::Callout,
                                 Colors::orange(), box, QStringLiteral("tituloTarjeta"));
    if (auto* label = title->findChild<QLabel*>(QStringLiteral("tituloTarjeta"))) {
        label->setFont(FontRole::withWeight(label->font(), QFont::Medium));
    }
    layout->addWidget(title);
    layout->addWidget(roleLabel(spec_.message, FontRole::Caption, box, QStringLiteral("mensajeTarjeta"),
                                Colors::secondaryText(), true));
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    auto* action = new QPushButton(spec_.actionTitle, box);
    action->setObjectName(QStringLiteral("remedio"));
    auto* check = new QPushButton(QStringLiteral("Comprobar"), box);
    check->setObjectName(QStringLiteral("comprobar"));
    check->setToolTip(QStringLiteral("Vuelve a comprobar si ya está concedido"));
    symbols::apply(check, QStringLiteral("arrow.clockwise"));
    restart_ = new QPushButton(QStringLiteral("Reiniciar app"), box);
    restart_->setObjectName(QStringLiteral("reiniciar"));
    restart_->setToolTip(
        QStringLiteral("Si has cambiado de sesión o de servidor gráfico, reinicia la app para que lo vea"));
    restart_->setVisible(false);
    for (QPushButton* b : {action, check, restart_}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(action, &QPushButton::clicked, this, &PermissionCard::remedy);
    connect(check, &QPushButton::clicked, this, &PermissionCard::check);
    connect(restart_, &QPushButton::clicked, this, [this] {
        if (actions_.restart) actions_.restart();
    });
}

void PermissionCard::remedy() {
    if (spec_.pane == Permission::SettingsPane::ScreenRecording) {
        if (actions_.requestScreenRecording && actions_.requestScreenRecording()) return;
    }
    if (actions_.openSettings) actions_.openSettings(spec_.pane);
}

void PermissionCard::check() {
    if (onRefresh_) onRefresh_();
    if (spec_.needsRestart) {
        refreshDidntHelp_ = true;
        restart_->setVisible(true);
    }
}

}  // namespace quenlaris::app
