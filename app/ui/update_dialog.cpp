#include "app/ui/update_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quenlaris::app {

UpdateDialog::UpdateDialog(SoftwareUpdater* updater, QWidget* parent) : QDialog(parent), updater_(updater) {
    setObjectName(QStringLiteral("actualizaciones"));
    setWindowTitle(QStringLiteral("Buscar actualizaciones"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("textoActualizacion"));
    text_->setWordWrap(true);
    QFont bold = text_->font();
    bold.setBold(true);
    text_->setFont(bold);
    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("detalleActualizacion"));
    detail_->setWordWrap(true);
    // PackageKit's messages are shown as written, never as rich text.
    text_->setTextFormat(Qt::PlainText);
    detail_->setTextFormat(Qt::PlainText);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("progresoActualizacion"));
    buttons_ = new QDialogButtonBox(this);
    layout->addWidget(text_);
    layout->addWidget(detail_);
    layout->addWidget(bar_);
    layout->addStretch();
    layout->addWidget(buttons_);

    const QString version = QStringLiteral(QL_APP_VERSION);
    connect(updater_, &SoftwareUpdater::upToDate, this, [this, version] {
        setState(QStringLiteral("Quenlaris está al día."),
             QStringLiteral("La versión %1 es la más reciente que ofrece el sistema.").arg(version));
        addButton(QStringLiteral("Aceptar"), "aceptar", true);
    });
    connect(updater_, &SoftwareUpdater::updateFound, this, [this, version](const PackageUpdate& update) {
        setState(QStringLiteral("Hay una versión nueva de Quenlaris: la %1.").arg(update.version),
             QStringLiteral("Tienes la %1. El sistema la instala y puede pedirte la contraseña de administrador.")
                 .arg(version));
        QPushButton* install = addButton(QStringLiteral("Instalar"), "instalar", true);
        addButton(QStringLiteral("Ahora no"), "ahoraNo", false);
        connect(install, &QPushButton::clicked, this, [this, update] {
            installing_ = true;
            setState(QStringLiteral("Instalando Quenlaris %1…").arg(update.version), QString());
            bar_->setRange(0, 0);
            bar_->setVisible(true);
            updater_->install(update);
        });
    });
    connect(updater_, &SoftwareUpdater::progress, this, [this](int percent) {
        if (!installing_) return;
        bar_->setRange(0, percent < 0 ? 0 : 100);
        if (percent >= 0) bar_->setValue(percent);
    });
    connect(updater_, &SoftwareUpdater::installed, this, [this](const PackageUpdate& update) {
        installing_ = false;
        setState(QStringLiteral("Quenlaris %1 está instalado.").arg(update.version),
             QStringLiteral("La nueva versión se usará la próxima vez que abras Quenlaris."));
        addButton(QStringLiteral("Aceptar"), "aceptar", true);
    });
    connect(updater_, &SoftwareUpdater::failed, this, [this](const QString& reason) {
        setState(installing_ ? QStringLiteral("No se pudo instalar la actualización.")
                         : QStringLiteral("No se pudo buscar actualizaciones."),
             reason);
        installing_ = false;
        addButton(QStringLiteral("Aceptar"), "aceptar", true);
    });
}

void UpdateDialog::check() {
    setState(QStringLiteral("Buscando actualizaciones…"), QString());
    bar_->setRange(0, 0);
    bar_->setVisible(true);
    addButton(QStringLiteral("Cerrar"), "cerrar", false);
    open();
    raise();
    activateWindow();
    updater_->checkForUpdates();
}

void UpdateDialog::setState(const QString& text, const QString& detail) {
    text_->setText(text);
    detail_->setText(detail);
    detail_->setVisible(!detail.isEmpty());
    bar_->setVisible(false);
    buttons_->clear();
}

QPushButton* UpdateDialog::addButton(const QString& text, const char* name, bool isDefault) {
    QPushButton* button = buttons_->addButton(text, isDefault ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole);
    button->setObjectName(QString::fromLatin1(name));
    button->setDefault(isDefault);
    button->setAutoDefault(isDefault);
    // "Instalar" answers the offer; every other button closes.
    if (qstrcmp(name, "instalar") != 0) connect(button, &QPushButton::clicked, this, &QDialog::close);
    if (isDefault) button->setFocus();
    return button;
}

void UpdateDialog::reject() {
    // An installation under way is PackageKit's to finish: its outcome is shown here.
    if (installing_) return;
    QDialog::reject();
}

void UpdateDialog::bind(QAction* action, SoftwareUpdater* updater, std::function<QWidget*()> parent) {
    action->setEnabled(updater->canCheckForUpdates());
    QObject::connect(updater, &SoftwareUpdater::canCheckForUpdatesChanged, action, &QAction::setEnabled);
    auto open = std::make_shared<QPointer<UpdateDialog>>();
    QObject::connect(action, &QAction::triggered, updater, [updater, parent, open] {
        // A dialog closed a moment ago may still await its deletion: it counts as gone.
        if (*open && (*open)->isVisible()) {
            (*open)->raise();
            (*open)->activateWindow();
            return;
        }
        if (!updater->canCheckForUpdates()) return;
        auto* dialog = new UpdateDialog(updater, parent ? parent() : nullptr);
        *open = dialog;
        dialog->check();
    });
}

}  // namespace quenlaris::app
