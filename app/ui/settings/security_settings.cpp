#include "app/ui/settings/security_settings.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/models/app_model.h"
#include "app/ui/password_form.h"
#include "app/ui/settings_lock.h"
#include "app/ui/view_parts.h"
#include "app/ui/view_style.h"

namespace quenlaris::app {

SecuritySettings::SecuritySettings(ViewContext context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("panelSeguridad"));
    HostController* host = context_.model->host();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    auto* intro = new QGroupBox(this);
    auto* il = new QVBoxLayout(intro);
    il->addWidget(roleLabel(QStringLiteral("Esta contraseña es la que hay que teclear para abrir los ajustes. Protege lo "
                                           "que hay aquí dentro: quien entre puede dejar el equipo accesible de forma "
                                           "permanente."),
                            FontRole::Callout, intro, QStringLiteral("explicacion"), Colors::secondaryText(), true));
    factoryWarning_ = symbolLabel(QStringLiteral("exclamationmark.triangle.fill"),
                                  QStringLiteral("Estás usando la contraseña de fábrica (%1). Cámbiala si este equipo va "
                                                 "a quedar desatendido.")
                                      .arg(factoryLockCode()),
                                  FontRole::Body, Colors::orange(), intro, QStringLiteral("avisoFabrica"));
    ownPassword_ = symbolLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Contraseña propia configurada"),
                               FontRole::Body, Colors::green(), intro, QStringLiteral("contrasenaPropia"));
    il->addWidget(factoryWarning_);
    il->addWidget(ownPassword_);
    layout->addWidget(intro);

    result_ = new ResultRow(this);
    auto* change = new QGroupBox(QStringLiteral("Cambiar la contraseña"), this);
    auto* form = new QFormLayout(change);
    form_ = new PasswordForm(
        change, [host](const std::optional<QString>& p) { return host->setSettingsPassword(p); }, result_);
    form->addRow(QStringLiteral("Nueva contraseña"), form_->password());
    form->addRow(QStringLiteral("Repetir"), form_->confirmation());
    reset_ = new QPushButton(QStringLiteral("Volver a la de fábrica"), change);
    reset_->setObjectName(QStringLiteral("volverFabrica"));
    reset_->setAutoDefault(false);
    Colors::apply(reset_, Colors::red());
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(form_->saveButton());
    buttons->addWidget(reset_);
    buttons->addStretch();
    form->addRow(buttons);
    layout->addWidget(change);
    layout->addWidget(result_);
    layout->addStretch();

    connect(reset_, &QPushButton::clicked, this, &SecuritySettings::reset);
    connect(host, &HostController::settingsPasswordIsDefaultChanged, this, &SecuritySettings::render);
    render();
}

void SecuritySettings::reset() {
    form_->remove(QStringLiteral("Los ajustes vuelven a abrirse con %1.").arg(factoryLockCode()));
}

void SecuritySettings::render() {
    const bool factory = context_.model->host()->settingsPasswordIsDefault();
    factoryWarning_->setVisible(factory);
    ownPassword_->setVisible(!factory);
    reset_->setEnabled(!factory);
}

}  // namespace quenlaris::app
