#include "app/ui/settings/access_settings.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/models/app_model.h"
#include "app/ql/text.h"
#include "app/ui/password_form.h"
#include "app/ui/view_parts.h"
#include "app/ui/view_style.h"

namespace quenlaris::app {

namespace {

QLabel* caption(const QString& text, QWidget* parent, const QString& name = QString()) {
    return roleLabel(text, FontRole::Caption, parent, name, Colors::secondaryText(), true);
}

}  // namespace

UnattendedSettings::UnattendedSettings(ViewContext context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("panelAcceso"));
    HostController* host = context_.model->host();
    const ScrollColumn body = scrollColumn(this, 14);
    QWidget* content = body.content;
    QVBoxLayout* layout = body.column;

    auto* intro = new QGroupBox(content);
    auto* il = new QVBoxLayout(intro);
    il->addWidget(roleLabel(QStringLiteral("Con una contraseña permanente, este equipo se puede controlar sin que haya "
                                           "nadie delante para dictar la contraseña de sesión."),
                            FontRole::Callout, intro, QStringLiteral("explicacion"), Colors::secondaryText(), true));
    configured_ = symbolLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Configurada"), FontRole::Body,
                              Colors::green(), intro, QStringLiteral("configurada"));
    il->addWidget(configured_);
    layout->addWidget(intro);

    result_ = new ResultRow(content);
    auto* change = new QGroupBox(QStringLiteral("Cambiar la contraseña"), content);
    auto* form = new QFormLayout(change);
    form_ = new PasswordForm(
        change, [host](const std::optional<QString>& p) { return host->setUnattendedPassword(p); }, result_);
    form->addRow(QStringLiteral("Nueva contraseña"), form_->password());
    form->addRow(QStringLiteral("Repetir"), form_->confirmation());
    form->addRow(caption(QStringLiteral("Al menos 8 caracteres. Esta contraseña vale indefinidamente y sin supervisión, "
                                        "así que conviene que sea larga y que no se use en ningún otro sitio."),
                         change, QStringLiteral("notaLongitud")));
    remove_ = new QPushButton(QStringLiteral("Quitar"), change);
    remove_->setObjectName(QStringLiteral("quitar"));
    remove_->setAutoDefault(false);
    Colors::apply(remove_, Colors::red());
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(form_->saveButton());
    buttons->addWidget(remove_);
    buttons->addStretch();
    form->addRow(buttons);
    layout->addWidget(change);

    auto* passwordless = new QGroupBox(QStringLiteral("Conexión sin contraseña"), content);
    auto* pl = new QVBoxLayout(passwordless);
    passwordless_ = new QCheckBox(QStringLiteral("Permitir peticiones sin contraseña"), passwordless);
    passwordless_->setObjectName(QStringLiteral("sinContrasena"));
    pl->addWidget(passwordless_);
    pl->addWidget(caption(QStringLiteral("Con esto activado, alguien puede conectar sin dar contraseña; en su lugar "
                                         "aparece aquí una ventana para aceptar o denegar cada conexión. Desactívalo para "
                                         "exigir siempre contraseña."),
                          passwordless));
    layout->addWidget(passwordless);

    auto* direct = new QGroupBox(QStringLiteral("Conexión directa (misma red)"), content);
    auto* dl = new QVBoxLayout(direct);
    direct_ = new QCheckBox(QStringLiteral("Aceptar conexiones directas por IP"), direct);
    direct_->setObjectName(QStringLiteral("directa"));
    dl->addWidget(direct_);
    directError_ = symbolLabel(QStringLiteral("exclamationmark.triangle"), QString(), FontRole::Caption, Colors::orange(),
                               direct, QStringLiteral("errorEscucha"));
    dl->addWidget(directError_);
    dl->addWidget(caption(QStringLiteral("Para conectar desde la misma red escribiendo la IP de este equipo, sin pasar por "
                                         "el servidor. Valen las mismas contraseñas que por ID: la de sesión y la de "
                                         "acceso desatendido."),
                          direct));
    layout->addWidget(direct);
    layout->addWidget(result_);
    layout->addStretch();

    connect(remove_, &QPushButton::clicked, this, &UnattendedSettings::remove);
    connect(passwordless_, &QCheckBox::clicked, this, &UnattendedSettings::setPasswordless);
    connect(direct_, &QCheckBox::clicked, this, &UnattendedSettings::setDirect);
    for (auto signal : {&HostController::hasUnattendedPasswordChanged, &HostController::allowPasswordlessChanged,
                        &HostController::stateChanged}) {
        connect(host, signal, this, &UnattendedSettings::render);
    }
    render();
}

void UnattendedSettings::remove() { form_->remove(QStringLiteral("Acceso desatendido desactivado.")); }

void UnattendedSettings::setPasswordless(bool allow) {
    if (std::optional<QString> error = context_.model->host()->setAllowPasswordless(allow)) result_->report(*error, true);
    render();
}

void UnattendedSettings::setDirect(bool enabled) {
    HostController* host = context_.model->host();
    // The stored setting decides what the next start does; a save that failed is said so.
    if (!ql_host_set_direct_enabled(host->core()->raw(), enabled)) result_->report(ql::lastError(), true);
    if (enabled) {
        host->start(context_.model->directPort());
    } else {
        host->stop();
    }
    render();
}

void UnattendedSettings::render() {
    HostController* host = context_.model->host();
    configured_->setVisible(host->hasUnattendedPassword());
    remove_->setEnabled(host->hasUnattendedPassword());
    passwordless_->setChecked(host->allowPasswordless());
    // The toggle shows the stored setting: what this machine does at the next start too.
    const bool stored = ql_host_direct_enabled(host->core()->raw());
    direct_->setChecked(stored);
    const auto* failed = std::get_if<HostController::Failed>(&host->state());
    directError_->setVisible(stored && failed != nullptr);
    if (failed != nullptr) {
        directError_->findChild<QLabel*>(QStringLiteral("errorEscucha"))
            ->setText(QStringLiteral("No se pudo escuchar: ") + failed->message);
    }
}

}  // namespace quenlaris::app
