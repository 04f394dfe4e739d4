#include "app/ui/connect_panel.h"

#include <QClipboard>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/models/app_model.h"
#include "app/ui/symbols.h"
#include "app/ui/view_parts.h"
#include "app/ui/view_style.h"
#include "app/ui/window_manager.h"

namespace quenlaris::app {

namespace {
const QString kNoServerNote =
    QStringLiteral("Aún no hay conexión con el servidor de encuentro. Configúralo en Ajustes para poder conectar por ID.");
}  // namespace


using ConnectLogic::Mode;

namespace {

QLineEdit* field(QWidget* parent, const QString& name, const QString& placeholder) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    return edit;
}

QCheckBox* toggle(QWidget* parent, const QString& name, const QString& text, const QString& help = QString()) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(name);
    if (!help.isEmpty()) box->setToolTip(help);
    return box;
}

}  // namespace

ConnectPanel::ConnectPanel(ViewContext context, QWidget* parent, const ConnectLogic::Form& initial)
    : QWidget(parent), context_(context), form_(initial) {
    setObjectName(QStringLiteral("panelConectar"));
    const PanelColumn panel = panelColumn(this, QStringLiteral("Controlar un equipo remoto"), QString(), 16);
    QWidget* content = panel.content;
    QVBoxLayout* column = panel.column;
    subtitle_ = panel.subtitle;

    auto* modeRow = new QHBoxLayout();
    modeRow->setSpacing(0);
    modes_ = new QButtonGroup(this);
    for (auto [mode, text, name] : {std::tuple{Mode::ByID, "Por ID", "modoPorID"},
                                    std::tuple{Mode::Direct, "Por dirección", "modoPorDireccion"}}) {
        auto* b = new QToolButton(content);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(QString::fromUtf8(text));
        b->setCheckable(true);
        b->setMinimumWidth(120);
        modes_->addButton(b, static_cast<int>(mode));
        modeRow->addWidget(b);
    }
    modeRow->addStretch();
    column->addLayout(modeRow);

    auto* paste = new QPushButton(QStringLiteral("Pegar datos de conexión"), content);
    paste->setObjectName(QStringLiteral("pegar"));
    paste->setToolTip(QStringLiteral("Rellena los campos desde el portapapeles"));
    paste->setAutoDefault(false);
    symbols::apply(paste, QStringLiteral("doc.on.clipboard"));
    column->addWidget(paste, 0, Qt::AlignLeft);

    auto* box = new QGroupBox(content);
    box->setObjectName(QStringLiteral("formulario"));
    rows_ = new QFormLayout(box);
    rows_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    deviceID_ = field(box, QStringLiteral("idEquipo"), QStringLiteral("123 456 789"));
    deviceID_->setFont(FontRole::monospaced(FontRole::Title3));
    address_ = field(box, QStringLiteral("direccion"), QStringLiteral("192.168.1.20:7777"));
    address_->setFont(FontRole::monospaced(FontRole::Body));
    password_ = field(box, QStringLiteral("contrasena"), QString());
    password_->setEchoMode(QLineEdit::Password);
    control_ = toggle(box, QStringLiteral("controlar"), QStringLiteral("Controlar teclado y ratón"),
                      QStringLiteral("Desactivado, sólo verás la pantalla sin poder tocar nada"));
    filesOnly_ = toggle(box, QStringLiteral("soloArchivos"), QStringLiteral("Sólo transferir archivos"),
                        QStringLiteral("Sin ver ni controlar la pantalla: se abre únicamente el gestor de archivos"));
    remember_ = toggle(box, QStringLiteral("guardar"), QStringLiteral("Guardar en la libreta"));
    alias_ = field(box, QStringLiteral("nombre"), QStringLiteral("Portátil de la oficina"));
    loginNote_ = roleLabel(QStringLiteral("Para guardar equipos, inicia sesión con tu cuenta en Ajustes › Cuenta."),
                           FontRole::Caption, box, QStringLiteral("notaCuenta"), Colors::secondaryText(), true);
    rows_->addRow(QStringLiteral("ID del equipo"), deviceID_);
    rows_->addRow(QStringLiteral("Dirección"), address_);
    rows_->addRow(QStringLiteral("Contraseña"), password_);
    rows_->addRow(control_);
    rows_->addRow(filesOnly_);
    rows_->addRow(remember_);
    rows_->addRow(QStringLiteral("Nombre"), alias_);
    rows_->addRow(loginNote_);
    column->addWidget(box);

    rendezvousNote_ = symbolLabel(QStringLiteral("antenna.radiowaves.left.and.right.slash"), kNoServerNote,
                                  FontRole::Caption, Colors::secondaryText(), content, QStringLiteral("notaEncuentro"));
    rendezvousNoteText_ = rendezvousNote_->findChild<QLabel*>(QStringLiteral("notaEncuentro"));
    column->addWidget(rendezvousNote_);
    errorRow_ = symbolLabel(QStringLiteral("exclamationmark.triangle"), QString(), FontRole::Callout, Colors::red(), content,
                            QStringLiteral("mensaje"));
    errorText_ = errorRow_->findChild<QLabel*>(QStringLiteral("mensaje"));
    column->addWidget(errorRow_);

    connect_ = new QPushButton(QStringLiteral("Conectar"), content);
    connect_->setObjectName(QStringLiteral("conectar"));
    connect_->setMinimumWidth(220);
    connect_->setMinimumHeight(34);
    connect_->setAutoDefault(false);
    symbols::apply(connect_, QStringLiteral("arrow.right.circle.fill"), 20, Colors::accent());
    QFont big = connect_->font();
    big.setWeight(QFont::DemiBold);
    connect_->setFont(big);
    column->addWidget(connect_, 0, Qt::AlignHCenter);
    column->addStretch();

    // Edits go to the form; the form drives every shown state.
    for (QLineEdit* e : {deviceID_, address_, password_, alias_}) {
        connect(e, &QLineEdit::textChanged, this, [this] {
            if (!pushing_) pullFields();
        });
        // Return runs "Conectar" once, and only while it is enabled.
        connect(e, &QLineEdit::returnPressed, this, &ConnectPanel::connectNow);
    }
    // A key kept from a paste belongs to the pasted address: editing it by hand drops the key.
    connect(address_, &QLineEdit::textEdited, this, [this] { form_.key.clear(); });
    for (QCheckBox* b : {control_, filesOnly_, remember_}) {
        connect(b, &QCheckBox::toggled, this, [this] {
            if (!pushing_) pullFields();
        });
    }
    connect(modes_, &QButtonGroup::idClicked, this, [this](int id) { setMode(static_cast<Mode>(id)); });
    connect(paste, &QPushButton::clicked, this, &ConnectPanel::pasteConnectionInfo);
    connect(connect_, &QPushButton::clicked, this, &ConnectPanel::connectNow);
    if (AppModel* model = context_.model) {
        if (HostController* host = model->host()) connect(host, &HostController::rendezvousChanged, this, &ConnectPanel::render);
        if (AccountModel* account = model->account()) connect(account, &AccountModel::statusChanged, this, &ConnectPanel::render);
    }
    pushFields();
}

bool ConnectPanel::rendezvousReady() const {
    HostController* host = context_.model ? context_.model->host() : nullptr;
    return host != nullptr && std::holds_alternative<HostController::Registered>(host->rendezvous());
}

bool ConnectPanel::puedeGuardar() const {
    AccountModel* account = context_.model ? context_.model->account() : nullptr;
    return account != nullptr && account->status().loggedIn && !account->status().mustChangePassword;
}

void ConnectPanel::setMode(Mode mode) {
    form_.mode = mode;
    render();
}

void ConnectPanel::pullFields() {
    form_.deviceID = deviceID_->text();
    form_.address = address_->text();
    form_.password = password_->text();
    form_.alias = alias_->text();
    form_.control = control_->isChecked();
    form_.filesOnly = filesOnly_->isChecked();
    form_.remember = remember_->isChecked();
    render();
}

void ConnectPanel::pushFields() {
    pushing_ = true;
    if (deviceID_->text() != form_.deviceID) deviceID_->setText(form_.deviceID);
    if (address_->text() != form_.address) address_->setText(form_.address);
    if (password_->text() != form_.password) password_->setText(form_.password);
    if (alias_->text() != form_.alias) alias_->setText(form_.alias);
    control_->setChecked(form_.control);
    filesOnly_->setChecked(form_.filesOnly);
    remember_->setChecked(form_.remember);
    pushing_ = false;
    render();
}

void ConnectPanel::render() {
    const bool byID = form_.mode == Mode::ByID;
    modes_->button(static_cast<int>(form_.mode))->setChecked(true);
    subtitle_->setText(byID ? QStringLiteral("Pide el ID y la contraseña a quien vayas a ayudar.")
                            : QStringLiteral("Dirección y contraseña, y a volar. Sirve para la misma red."));
    rows_->setRowVisible(deviceID_, byID);
    rows_->setRowVisible(address_, !byID);
    // Kept while disabled: files-only wins, whatever this shows.
    control_->setEnabled(!form_.filesOnly);
    const bool canSave = puedeGuardar();
    remember_->setEnabled(canSave);
    rows_->setRowVisible(alias_, form_.remember && canSave);
    rows_->setRowVisible(loginNote_, !canSave);
    rendezvousNote_->setVisible(byID && !rendezvousReady());
    // Only with no server at all is there something to set in the settings; with one, the
    // connection is under way or being retried (the host side says which).
    const HostController* host = context_.model ? context_.model->host() : nullptr;
    rendezvousNoteText_->setText(host != nullptr && host->hasRendezvousServer()
                                     ? QStringLiteral("Aún no hay conexión con el servidor de encuentro; conectar por ID "
                                                      "funcionará en cuanto la haya.")
                                     : kNoServerNote);
    errorRow_->setVisible(error_.has_value());
    errorText_->setText(error_.value_or(QString()));
    connect_->setEnabled(ConnectLogic::isValid(form_, rendezvousReady()));
}

void ConnectPanel::setError(std::optional<QString> text) {
    error_ = std::move(text);
    render();
}

void ConnectPanel::pasteConnectionInfo() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr || !data->hasText()) return;
    ConnectLogic::paste(form_, data->text().left(ConnectLogic::kPasteLimit));
    const QString key = form_.key;
    pushFields();
    // Setting the address text above is not a hand edit: the pasted key stays.
    form_.key = key;
}

void ConnectPanel::connectNow() {
    if (!connect_->isEnabled()) return;
    setError(std::nullopt);
    if (form_.mode == Mode::Direct) {
        connectDirect();
    } else {
        connectByID();
    }
}

void ConnectPanel::connectByID() {
    const std::optional<uint32_t> id = DeviceID::parse(form_.deviceID);
    if (!id) {
        setError(QStringLiteral("El ID tiene que ser de nueve dígitos."));
        return;
    }
    ViewerSession* session =
        context_.model->openSessionByID(*id, ConnectLogic::password(form_), ConnectLogic::sessionMode(form_));
    finishOpening(session, [this, session, id = *id] {
        if (auto saved = context_.model->connections()->savedWithDeviceID(id)) {
            setError(QStringLiteral("Ese ID ya está guardado como «") + saved->alias +
                     QStringLiteral("»; no se ha añadido otra vez."));
        } else {
            save(session, ConnectionTarget::byID(id), DeviceID::format(id));
        }
    });
}

void ConnectPanel::connectDirect() {
    const QString address = ConnectLogic::trimBlanksAndBreaks(form_.address);
    if (!context_.model->core()) {
        setError(QStringLiteral("No se pudo iniciar la sesión."));
        return;
    }
    // The key of a pasted address form is pinned, so the core refuses any other host there.
    const ConnectionTarget target = ConnectionTarget::direct(address, form_.key);
    ViewerSession* session = context_.model->openSession(target, ConnectLogic::password(form_), ConnectLogic::sessionMode(form_));
    finishOpening(session, [this, session, &target, &address] { save(session, target, address); });
}

void ConnectPanel::finishOpening(ViewerSession* session, const std::function<void()>& remember) {
    if (session == nullptr) {
        setError(QStringLiteral("No se pudo iniciar la sesión."));
        return;
    }
    if (session->alreadyOpenNotice()) {
        setError(QStringLiteral("Ya hay una sesión abierta con ") + session->title() + QStringLiteral("; se ha traído al frente."));
    } else if (form_.remember && puedeGuardar()) {
        remember();
    }
    openWindow(session);
}

void ConnectPanel::save(ViewerSession* session, const ConnectionTarget& target, const QString& fallbackAlias) {
    SavedConnection entry;
    entry.id = QUuid::createUuid();
    entry.alias = form_.alias.isEmpty() ? fallbackAlias : form_.alias;
    entry.target = target;
    entry.hasPassword = false;
    // Not before the host is trusted: a machine the person turns away at the fingerprint
    // question is not kept, nor its password.
    context_.model->saveWhenTrusted(session, entry, ConnectLogic::password(form_));
}

void ConnectPanel::openWindow(ViewerSession* session) {
    if (context_.windows != nullptr) context_.windows->showSession(session->id());
}

}  // namespace quenlaris::app
