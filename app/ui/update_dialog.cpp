#include "app/ui/update_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quenlaris::app {

UpdateDialog::UpdateDialog(SoftwareUpdater* updater, QWidget* parent, std::function<void()> restart)
    : QDialog(parent), updater_(updater), restart_(std::move(restart)) {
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
    connect(updater_, &SoftwareUpdater::upToDate, this, [this, version](const QString& staleLists) {
        if (staleLists.isEmpty()) {
            setState(QStringLiteral("Quenlaris está al día."),
                     QStringLiteral("La versión %1 es la más reciente que ofrece el sistema.").arg(version));
        } else {
            // Only here does the failed refresh change the answer: a newer version may be published.
            setState(QStringLiteral("Quenlaris está al día según las listas que ya tiene el sistema…"),
                     QStringLiteral("…pero no se pudieron actualizar, así que puede haber una versión más reciente que "
                                    "aún no conoce. La versión %1 es la más reciente que ofrecen esas listas.\n\n%2")
                         .arg(version, staleLists));
        }
        addButton(QStringLiteral("Aceptar"), "aceptar", true);
    });
    connect(updater_, &SoftwareUpdater::updateFound, this, &UpdateDialog::offer);
    connect(updater_, &SoftwareUpdater::restartNeeded, this, [this, version](const PackageUpdate& installed) {
        // Installed since this copy started, without restarting it.
        offerRestart(installed.version, QStringLiteral("Sigues usando la versión %1. ").arg(version));
    });
    connect(updater_, &SoftwareUpdater::progress, this, [this](int percent) {
        if (!installing_) return;
        bar_->setRange(0, percent < 0 ? 0 : 100);
        if (percent >= 0) bar_->setValue(percent);
    });
    connect(updater_, &SoftwareUpdater::installed, this, [this](const PackageUpdate& update) {
        installing_ = false;
        offerRestart(update.version, QString());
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

void UpdateDialog::offer(const PackageUpdate& update) {
    installing_ = false;
    setState(QStringLiteral("Hay una versión nueva de Quenlaris: la %1.").arg(update.version),
             QStringLiteral("Tienes la %1. El sistema la instala y puede pedirte la contraseña de administrador.")
                 .arg(QStringLiteral(QL_APP_VERSION)));
    QPushButton* install = addButton(QStringLiteral("Instalar"), "instalar", true);
    addButton(QStringLiteral("Ahora no"), "ahoraNo", false);
    connect(install, &QPushButton::clicked, this, [this, update] {
        installing_ = true;
        setState(QStringLiteral("Instalando Quenlaris %1…").arg(update.version), QString());
        bar_->setRange(0, 0);
        bar_->setVisible(true);
        updater_->install(update);
    });
}

void UpdateDialog::offerRestart(const QString& installed, const QString& running) {
    // This process still runs the old program; the package's file is the new one.
    setState(QStringLiteral("Quenlaris %1 está instalado.").arg(installed),
             running + QStringLiteral("Reinicia Quenlaris para usar la nueva versión. Al reiniciar se cierran las "
                                      "sesiones abiertas."));
    QPushButton* now = addButton(QStringLiteral("Reiniciar ahora"), "reiniciar", true);
    addButton(QStringLiteral("Más tarde"), "masTarde", false);
    connect(now, &QPushButton::clicked, this, [restart = restart_] { restart(); });
}

void UpdateDialog::announce(const PackageUpdate& update) {
    offer(update);
    setWindowModality(Qt::NonModal);
    setAttribute(Qt::WA_ShowWithoutActivating);
    show();
    raise();
}

void UpdateDialog::setState(const QString& text, const QString& detail) {
    text_->setText(text);
    detail_->setText(detail);
    detail_->setVisible(!detail.isEmpty());
    bar_->setVisible(false);
    buttons_->clear();
    // Shown already: the new text gets the room it needs (PackageKit's can run to several lines).
    if (isVisible()) adjustSize();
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

void UpdateDialog::bind(QAction* action, SoftwareUpdater* updater, std::function<QWidget*()> parent,
                        std::function<void()> restart) {
    const auto follow = [action, updater] {
        action->setEnabled(updater->canCheckForUpdates());
        action->setToolTip(updater->unavailableReason());
    };
    follow();
    QObject::connect(updater, &SoftwareUpdater::availabilityChanged, action, follow);
    auto open = std::make_shared<QPointer<UpdateDialog>>();
    // A dialog closed a moment ago may still await its deletion: it counts as gone.
    const auto shown = [open] { return *open && (*open)->isVisible() ? open->data() : nullptr; };
    QObject::connect(action, &QAction::triggered, updater, [updater, parent, restart, open, shown] {
        if (UpdateDialog* dialog = shown()) {
            dialog->raise();
            dialog->activateWindow();
            return;
        }
        if (!updater->canCheckForUpdates()) return;
        auto* dialog = new UpdateDialog(updater, parent ? parent() : nullptr, restart);
        *open = dialog;
        dialog->check();
    });
    QObject::connect(updater, &SoftwareUpdater::updateAvailable, updater,
                     [updater, parent, restart, open, shown](const PackageUpdate& update) {
                         // The dialog the person has open shows the offer instead of what it said.
                         if (UpdateDialog* dialog = shown()) {
                             dialog->offer(update);
                             dialog->raise();
                             return;
                         }
                         auto* dialog = new UpdateDialog(updater, parent ? parent() : nullptr, restart);
                         *open = dialog;
                         dialog->announce(update);
                     });
}

}  // namespace quenlaris::app
