#include "app/ui/settings/rendezvous_settings.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>

#include "app/models/core.h"

namespace quenlaris::app {

using panekit::Tone;

namespace {

const QString kLockedText = QStringLiteral("La fija la configuración de %1 y no se puede cambiar.");
const QString kSavedConnecting = QStringLiteral("Guardado. Conectando…");

}  // namespace

RendezvousSettings::RendezvousSettings(HostController* host, AccountModel* account, std::optional<QString> defaultServer,
                                       QWidget* parent, int pollMs)
    : QWidget(parent), host_(host), account_(account), defaultServer_(std::move(defaultServer)) {
    setObjectName(QStringLiteral("panelServidor"));
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    // Explanation and the status row.
    auto intro = panekit::section(QString(), this, QStringLiteral("presentacion"));
    intro.form->addRow(panekit::text(
        QStringLiteral("Con un servidor de encuentro, este equipo obtiene un ID de nueve dígitos y se puede controlar desde "
                       "cualquier red — sin abrir puertos en el router. La sesión sigue siendo directa y cifrada de "
                       "extremo a extremo; el servidor sólo hace la presentación."),
        intro.box, QStringLiteral("explicacion"), Tone::Secondary));
    status_ = new panekit::StatusLabel(intro.box, QStringLiteral("estado"));
    intro.form->addRow(status_);
    layout->addWidget(intro.box);

    // The address: fixed by a profile, or editable.
    auto server = panekit::section(QStringLiteral("Dirección del servidor"), this, QStringLiteral("direccionServidor"));
    stack_ = new panekit::PageStack(server.box);
    auto* editable = new QWidget(stack_);
    auto* ef = new QFormLayout(editable);
    ef->setContentsMargins(0, 0, 0, 0);
    ef->setRowWrapPolicy(QFormLayout::WrapLongRows);
    ef->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    address_ = new QLineEdit(editable);
    address_->setObjectName(QStringLiteral("direccion"));
    address_->setFont(mono);
    address_->setInputMethodHints(Qt::ImhUrlCharactersOnly);
    address_->setPlaceholderText(defaultServer_.value_or(QStringLiteral("rendezvous.ejemplo.org:9000 huella")));
    ef->addRow(QStringLiteral("Dirección"), address_);
    ef->addRow(panekit::text(defaultServer_ ? QStringLiteral("Déjalo vacío para usar el servidor integrado, o escribe otro "
                                                             "para sustituirlo.")
                                            : QStringLiteral("Host y puerto del servidor y, detrás, su huella: los 64 "
                                                             "caracteres que muestra quenlaris-rendezvous al arrancar. Con "
                                                             "la huella, este equipo sólo acepta ese servidor. Déjalo vacío "
                                                             "para quedarte sólo con la conexión directa por dirección."),
                             editable, QStringLiteral("pista"), Tone::Secondary, true));
    save_ = new QPushButton(QStringLiteral("Guardar y conectar"), editable);
    save_->setObjectName(QStringLiteral("guardarServidor"));
    save_->setAutoDefault(false);
    ef->addRow(save_);
    if (defaultServer_) {
        auto* footer = new panekit::StatusLabel(editable, QStringLiteral("integrado"));
        footer->set(QStringLiteral("checkmark.seal"),
                    QStringLiteral("Esta app ya viene con un servidor integrado (") + *defaultServer_ +
                        QStringLiteral("): se conecta sola, no hace falta que pongas nada."),
                    Tone::Secondary);
        ef->addRow(footer);
    } else {
        noServer_ = new panekit::StatusLabel(editable, QStringLiteral("sinServidorIntegrado"));
        noServer_->set(QStringLiteral("info.circle"),
                       QStringLiteral("Conectar por ID necesita un servidor de encuentro, y esta app no trae ninguno. "
                                      "Arranca quenlaris-rendezvous en un equipo que alcancen los dos, y escribe aquí su "
                                      "dirección y su huella en los dos equipos."),
                       Tone::Secondary);
        ef->addRow(noServer_);
    }
    auto* fixed = new QWidget(stack_);
    auto* ff = new QFormLayout(fixed);
    ff->setContentsMargins(0, 0, 0, 0);
    ff->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    lockedServer_ = panekit::text(QString(), fixed, QStringLiteral("direccionFijada"), Tone::Normal, false, true);
    lockedServer_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ff->addRow(QStringLiteral("Dirección"), lockedServer_);
    lockedFooter_ = panekit::text(QString(), fixed, QStringLiteral("fijadaPor"), Tone::Secondary, true);
    ff->addRow(lockedFooter_);
    stack_->addPage(editable);
    stack_->addPage(fixed);
    server.form->addRow(stack_);
    layout->addWidget(server.box);

    message_ = new ResultRow(this);
    layout->addWidget(message_);

    // Extra servers.
    auto extra = panekit::section(
        QStringLiteral("Servidores adicionales"), this, QStringLiteral("adicionales"),
        QStringLiteral("Uno por línea (servidor:puerto). Este equipo también se registra en ellos con el mismo ID: se puede "
                       "conectar a él desde cualquiera, y desde aquí a los equipos de cualquiera, sin elegir servidor."));
    extrasEditor_ = new QPlainTextEdit(extra.box);
    extrasEditor_->setObjectName(QStringLiteral("editorAdicionales"));
    extrasEditor_->setFont(mono);
    extrasEditor_->setMinimumHeight(54);
    extrasEditor_->setMaximumHeight(110);
    extrasEditor_->setTabChangesFocus(true);
    extra.form->addRow(extrasEditor_);
    extrasReadOnly_ = panekit::text(QStringLiteral("Los fija la misma configuración que el servidor."), extra.box,
                                    QStringLiteral("adicionalesFijados"), Tone::Secondary, true);
    extra.form->addRow(extrasReadOnly_);
    extrasRows_ = new QWidget(extra.box);
    extrasRowsLayout_ = new QVBoxLayout(extrasRows_);
    extrasRowsLayout_->setContentsMargins(0, 0, 0, 0);
    extra.form->addRow(extrasRows_);
    extrasError_ = new ResultRow(extra.box, QStringLiteral("errorAdicionales"));
    extra.form->addRow(extrasError_);
    saveExtras_ = new QPushButton(QStringLiteral("Guardar"), extra.box);
    saveExtras_->setObjectName(QStringLiteral("guardarAdicionales"));
    saveExtras_->setAutoDefault(false);
    extra.form->addRow(saveExtras_);
    layout->addWidget(extra.box);
    layout->addStretch();

    connect(save_, &QPushButton::clicked, this, &RendezvousSettings::save);
    // Return in the field is "Guardar y conectar", as in every other one-line form.
    connect(address_, &QLineEdit::returnPressed, this, &RendezvousSettings::save);
    connect(saveExtras_, &QPushButton::clicked, this, &RendezvousSettings::saveExtras);
    connect(extrasEditor_, &QPlainTextEdit::textChanged, this, [this] {
        // A pasted flood is cut, never handed to the core whole.
        const QString text = extrasEditor_->toPlainText();
        if (text.size() > kExtrasLimit) {
            extrasEditor_->setPlainText(text.left(kExtrasLimit));
            extrasEditor_->moveCursor(QTextCursor::End);
        }
        updateExtrasButton();
    });
    connect(host_, &HostController::rendezvousChanged, this, [this] {
        // "Conectando…" is over once the attempt has an outcome (registered, refused, lost): the
        // status line says which, and only it.
        if (!std::holds_alternative<HostController::Starting>(host_->rendezvous()) &&
            message_->text() == kSavedConnecting)
            message_->clear();
        renderStatus();
        renderExtras();
    });
    poller_.setInterval(pollMs);
    connect(&poller_, &QTimer::timeout, this, [this] {
        extras_ = host_->extraServers();
        renderExtras();
        renderProfile();
    });
    renderStatus();
    renderProfile();
    reload();
}

RendezvousSettings::Face RendezvousSettings::statusFace(const HostController::RendezvousState& state) {
    if (const auto* r = std::get_if<HostController::Registered>(&state)) {
        return {QStringLiteral("checkmark.circle.fill"), QStringLiteral("Conectado — tu ID es ") + DeviceID::format(r->id),
                Tone::Green};
    }
    if (std::holds_alternative<HostController::Starting>(state)) {
        return {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("Conectando…"), Tone::Secondary};
    }
    if (const auto* d = std::get_if<HostController::Disconnected>(&state)) {
        if (HostController::isPinMismatch(d->reason)) {
            return {QStringLiteral("exclamationmark.shield.fill"), HostController::pinMismatchText(d->reason), Tone::Red};
        }
        return {QStringLiteral("wifi.exclamationmark"),
                QStringLiteral("Sin conexión con el servidor; reintentando… (") + d->reason + QLatin1Char(')'), Tone::Orange};
    }
    if (const auto* f = std::get_if<HostController::Failed>(&state)) {
        return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("No se pudo arrancar: ") + f->message,
                Tone::Orange};
    }
    return {QStringLiteral("circle.dashed"),
            QStringLiteral("Sin servidor configurado: no se puede conectar por ID hasta que pongas uno"), Tone::Secondary};
}

RendezvousSettings::Face RendezvousSettings::extraFace(const HostController::ExtraServer& extra, uint32_t mainID) {
    if (extra.estado == QLatin1String("registrado")) {
        if (extra.idEnServidor && *extra.idEnServidor != mainID && mainID != 0) {
            return {QStringLiteral("checkmark.circle.fill"),
                    QStringLiteral("Conectado — aquí tu ID es ") + DeviceID::format(*extra.idEnServidor), Tone::Green};
        }
        return {QStringLiteral("checkmark.circle.fill"), QStringLiteral("Conectado"), Tone::Green};
    }
    if (extra.estado == QLatin1String("conectando")) {
        return {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("Conectando…"), Tone::Secondary};
    }
    if (extra.error && HostController::isPinMismatch(*extra.error)) {
        return {QStringLiteral("exclamationmark.shield.fill"), HostController::pinMismatchText(*extra.error), Tone::Red};
    }
    QString text = QStringLiteral("Sin conexión");
    if (extra.error) text += QStringLiteral(" (") + *extra.error + QLatin1Char(')');
    return {QStringLiteral("wifi.exclamationmark"), text, Tone::Orange};
}

QString RendezvousSettings::joined(const std::vector<HostController::ExtraServer>& extras) {
    QStringList names;
    for (const auto& e : extras) names << e.servidor;
    return names.join(QLatin1Char('\n'));
}

void RendezvousSettings::reload() {
    address_->setText(host_->serverAddress());
    extras_ = host_->extraServers();
    extrasSaved_ = joined(extras_);
    extrasEditor_->setPlainText(extrasSaved_);
    renderExtras();
    updateExtrasButton();
}

void RendezvousSettings::renderStatus() {
    const Face f = statusFace(host_->rendezvous());
    status_->set(f.symbol, f.text, f.tone);
    if (noServer_ != nullptr) noServer_->setVisible(!host_->hasRendezvousServer());
}

void RendezvousSettings::renderProfile() {
    const auto profile = host_->profile();
    const bool locked = profile && profile->locked;
    stack_->setCurrentIndex(locked ? 1 : 0);
    if (locked) {
        lockedServer_->setText(profile->server);
        lockedFooter_->setText(kLockedText.arg(profile->name));
    }
    // The lock covers the extra servers too: rows shown, nothing to edit.
    extrasEditor_->setVisible(!locked);
    saveExtras_->setVisible(!locked);
    extrasReadOnly_->setVisible(locked);
}

void RendezvousSettings::renderExtras() {
    const auto* registered = std::get_if<HostController::Registered>(&host_->rendezvous());
    const uint32_t mainID = registered ? registered->id : 0;
    QList<QWidget*> rows = extrasRows_->findChildren<QWidget*>(QStringLiteral("filaAdicional"), Qt::FindDirectChildrenOnly);
    while (rows.size() > qsizetype(extras_.size())) delete rows.takeLast();
    for (size_t i = 0; i < extras_.size(); ++i) {
        if (qsizetype(i) >= rows.size()) {
            auto* row = new QWidget(extrasRows_);
            row->setObjectName(QStringLiteral("filaAdicional"));
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            auto* name = panekit::text(QString(), row, QStringLiteral("servidorAdicional"), Tone::Normal, false, true);
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            h->addWidget(name, 1);
            h->addWidget(new panekit::StatusLabel(row, QStringLiteral("estadoAdicional")), 1);
            extrasRowsLayout_->addWidget(row);
            rows << row;
        }
        const Face f = extraFace(extras_[i], mainID);
        rows[qsizetype(i)]->findChild<QLabel*>(QStringLiteral("servidorAdicional"))->setText(extras_[i].servidor);
        rows[qsizetype(i)]->findChild<panekit::StatusLabel*>()->set(f.symbol, f.text, f.tone);
    }
}

QList<panekit::StatusLabel*> RendezvousSettings::extraRows() const {
    QList<panekit::StatusLabel*> out;
    for (QWidget* row : extrasRows_->findChildren<QWidget*>(QStringLiteral("filaAdicional"), Qt::FindDirectChildrenOnly)) {
        out << row->findChild<panekit::StatusLabel*>();
    }
    return out;
}

void RendezvousSettings::updateExtrasButton() {
    saveExtras_->setEnabled(extrasEditor_->toPlainText().trimmed() != extrasSaved_.trimmed());
}

void RendezvousSettings::save() {
    const QString typed = address_->text();
    if (auto error = host_->setRendezvousServer(typed)) {
        message_->report(*error, true);
        return;
    }
    if (account_ != nullptr) account_->refresh();
    // The controller trims: blanks alone remove the server as an empty field does. A start that
    // failed at once is said by the status line alone.
    if (typed.trimmed().isEmpty()) {
        message_->report(QStringLiteral("Servidor quitado."), false);
    } else if (std::holds_alternative<HostController::Starting>(host_->rendezvous())) {
        message_->report(kSavedConnecting, false);
    } else {
        message_->clear();
    }
    renderStatus();
}

void RendezvousSettings::saveExtras() {
    const QString typed = extrasEditor_->toPlainText();
    std::optional<QString> error;
    // A text with U+0000 would reach the core cut short at it: refused whole.
    if (typed.contains(QChar(0))) error = QStringLiteral("error desconocido");
    if (!error) error = host_->setExtraServers(typed);
    if (error) {
        extrasError_->report(*error, true);
        return;
    }
    extrasError_->clear();
    extras_ = host_->extraServers();
    extrasSaved_ = joined(extras_);
    extrasEditor_->setPlainText(extrasSaved_);
    renderExtras();
    updateExtrasButton();
}

void RendezvousSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reload();
    renderProfile();
    poller_.start();
}

void RendezvousSettings::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    poller_.stop();
    // One last reading, as a poll cut short still does.
    extras_ = host_->extraServers();
    renderExtras();
}

}  // namespace quenlaris::app
