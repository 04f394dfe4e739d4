#include "app/ui/address_book/dialogs.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/models/core.h"
#include "app/ui/address_book/presenter.h"
#include "app/ui/address_book/texts.h"
#include "app/ui/symbols.h"
#include "app/ui/view_style.h"

namespace quenlaris::app::book {

namespace {

QLabel* headline(const QString& text, QWidget* parent) { return roleLabel(text, FontRole::Headline, parent); }

QLabel* caption(const QString& text, QWidget* parent) {
    return roleLabel(text, FontRole::Caption, parent, QString(), Colors::secondaryText(), true);
}

}  // namespace

QString trimBlanks(const QString& text) {
    qsizetype start = 0, end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text[start])) ++start;
    while (end > start && blank(text[end - 1])) --end;
    return text.mid(start, end - start);
}

SavedEditor::SavedEditor(std::optional<SavedConnection> existing, QStringList groups, QSet<uint32_t> takenIDs,
                         SecretStore* secrets, QWidget* parent)
    : QDialog(parent), existing_(std::move(existing)), groups_(std::move(groups)), taken_(std::move(takenIDs)),
      secrets_(secrets), newID_(QUuid::createUuid()) {
    setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("editorEquipo"));
    setFixedWidth(400);
    const QString title = existing_ ? QStringLiteral("Editar equipo") : QStringLiteral("Añadir equipo");
    setWindowTitle(title);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    column->addWidget(headline(title, this));

    auto* form = new QFormLayout;
    alias_ = new QLineEdit(this);
    alias_->setObjectName(QStringLiteral("nombre"));
    alias_->setPlaceholderText(QStringLiteral("Portátil de la oficina"));
    form->addRow(QStringLiteral("Nombre"), alias_);

    const ConnectionTarget::Direct* direct = existing_ ? existing_->target.asDirect() : nullptr;
    if (direct) {
        destino_ = plainLabel(direct->address, this);
        destino_->setObjectName(QStringLiteral("destino"));
        destino_->setFont(FontRole::monospaced(FontRole::Body));
        destino_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        destino_->setMinimumWidth(0);
        destino_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        form->addRow(QStringLiteral("Destino"), destino_);
    } else {
        idText_ = new QLineEdit(this);
        idText_->setObjectName(QStringLiteral("idEquipo"));
        idText_->setPlaceholderText(QStringLiteral("123 456 789"));
        idText_->setFont(FontRole::monospaced(FontRole::Body));
        form->addRow(QStringLiteral("ID del equipo"), idText_);
    }

    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("contrasena"));
    password_->setEchoMode(QLineEdit::Password);
    auto* passwordColumn = new QVBoxLayout;
    passwordColumn->setSpacing(4);
    passwordColumn->addWidget(password_);
    readNote_ = caption(QStringLiteral("No se pudo leer la contraseña guardada; si no escribes otra, se conserva."), this);
    readNote_->setObjectName(QStringLiteral("avisoLectura"));
    readNote_->hide();
    passwordColumn->addWidget(readNote_);
    form->addRow(QStringLiteral("Contraseña"), passwordColumn);

    auto* groupColumn = new QVBoxLayout;
    groupColumn->setSpacing(6);
    auto* groupLine = new QHBoxLayout;
    groupLine->setSpacing(6);
    group_ = new QLineEdit(this);
    group_->setObjectName(QStringLiteral("grupo"));
    group_->setPlaceholderText(QStringLiteral("Clientes"));
    groupLine->addWidget(group_);
    groupMenu_ = new QToolButton(this);
    groupMenu_->setObjectName(QStringLiteral("menuGrupos"));
    groupMenu_->setAutoRaise(true);
    groupMenu_->setPopupMode(QToolButton::InstantPopup);
    symbols::apply(groupMenu_, QStringLiteral("folder"));
    auto* menu = new QMenu(groupMenu_);
    groupMenu_->setMenu(menu);
    connect(menu, &QMenu::aboutToShow, this, &SavedEditor::fillGroupMenu);
    groupMenu_->setVisible(!groups_.isEmpty());
    groupLine->addWidget(groupMenu_);
    groupColumn->addLayout(groupLine);
    suggestions_ = new QScrollArea(this);
    suggestions_->setObjectName(QStringLiteral("sugerencias"));
    suggestions_->setFrameShape(QFrame::NoFrame);
    suggestions_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    suggestions_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    suggestions_->setWidgetResizable(true);
    auto* strip = new QWidget(suggestions_);
    suggestionRow_ = new QHBoxLayout(strip);
    suggestionRow_->setContentsMargins(0, 1, 0, 1);
    suggestionRow_->setSpacing(6);
    suggestionRow_->addStretch();
    suggestions_->setWidget(strip);
    suggestions_->hide();
    groupColumn->addWidget(suggestions_);
    form->addRow(QStringLiteral("Grupo (opcional)"), groupColumn);
    column->addLayout(form);

    column->addWidget(caption(QStringLiteral("La contraseña se guarda cifrada en el llavero del sistema, no en un fichero."), this));
    error_ = roleLabel(QString(), FontRole::Callout, this, QStringLiteral("error"), Colors::red(), true);
    error_->hide();
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton_ = new QPushButton(QStringLiteral("Cancelar"), this);
    saveButton_ = new QPushButton(QStringLiteral("Guardar"), this);
    // Neither button answers Return or Escape by itself.
    cancelButton_->setAutoDefault(false);
    saveButton_->setAutoDefault(false);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(saveButton_);
    column->addLayout(buttons);

    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    connect(saveButton_, &QPushButton::clicked, this, &SavedEditor::save);
    connect(alias_, &QLineEdit::textChanged, this, &SavedEditor::refresh);
    if (idText_) connect(idText_, &QLineEdit::textChanged, this, &SavedEditor::refresh);
    connect(group_, &QLineEdit::textChanged, this, &SavedEditor::rebuildSuggestions);
    connect(password_, &QLineEdit::textEdited, this, [this] { passwordEdited_ = true; });
    refresh();
}

bool SavedEditor::isValid() const {
    if (trimBlanks(alias_->text()).isEmpty()) return false;
    if (existing_ && existing_->target.asDirect()) return true;
    return DeviceID::parse(idText_->text()).has_value();
}

QStringList SavedEditor::groupMatches(const QString& text) const {
    QStringList out;
    if (text.isEmpty()) return out;
    for (const QString& name : groups_) {
        if (name.contains(text, Qt::CaseInsensitive) && name.compare(text, Qt::CaseInsensitive) != 0) out.append(name);
    }
    return out;
}

void SavedEditor::preload() {
    if (!existing_) return;
    alias_->setText(existing_->alias);
    group_->setText(existing_->group.value_or(QString()));
    if (const auto* byID = existing_->target.asByID()) idText_->setText(DeviceID::format(byID->id));
    if (existing_->hasPassword && secrets_) {
        auto read = secrets_->read(records::uuidText(existing_->id));
        if (read) {
            password_->setText(read->value_or(QString()));
        } else {
            // Unreadable is not "none": an untouched field keeps what the keyring holds.
            readFailed_ = true;
            readNote_->show();
        }
    } else if (existing_->hasPassword) {
        readFailed_ = true;
        readNote_->show();
    }
    passwordEdited_ = false;
    refresh();
}

void SavedEditor::save() {
    ConnectionTarget target;
    if (existing_ && existing_->target.asDirect()) {
        target = existing_->target;
    } else {
        const auto id = DeviceID::parse(idText_->text());
        if (!id) return;
        if (taken_.contains(*id)) {
            duplicate_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("ID duplicado"), QStringLiteral("ID duplicado"),
                                         QMessageBox::NoButton, this);
            duplicate_->setObjectName(QStringLiteral("alertaDuplicado"));
            duplicate_->setTextFormat(Qt::PlainText);
            duplicate_->setInformativeText(
                QStringLiteral("Ya tienes un equipo guardado con ese ID. No puede haber dos equipos con el mismo ID."));
            duplicate_->addButton(QStringLiteral("Entendido"), QMessageBox::RejectRole);
            duplicate_->setWindowModality(Qt::WindowModal);
            duplicate_->setAttribute(Qt::WA_DeleteOnClose);
            duplicate_->open();
            return;
        }
        target = ConnectionTarget::byID(*id);
    }
    SavedConnection record;
    if (existing_) {
        record = *existing_;
    } else {
        record.id = newID_;
        record.hasPassword = false;
    }
    record.alias = trimBlanks(alias_->text());
    record.target = target;
    const QString group = trimBlanks(group_->text());
    record.group = group.isEmpty() ? std::nullopt : std::optional<QString>(group);
    // The password as typed; an unreadable one left untouched is not passed, so it is kept.
    std::optional<QString> password = password_->text();
    if (readFailed_ && !passwordEdited_ && password_->text().isEmpty()) password.reset();
    std::optional<QString> failure = onSave ? onSave(record, password) : std::nullopt;
    if (failure) {
        error_->setText(*failure);
        error_->show();
        return;
    }
    accept();
}

void SavedEditor::refresh() { saveButton_->setEnabled(isValid()); }

QList<QPushButton*> SavedEditor::suggestionButtons() const {
    return suggestions_->widget()->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
}

void SavedEditor::rebuildSuggestions() {
    for (QPushButton* b : suggestionButtons()) delete b;
    const QStringList names = groupMatches(trimBlanks(group_->text()));
    int at = 0;
    for (const QString& name : names) {
        auto* b = new QPushButton(shownText(name), suggestions_->widget());
        b->setAutoDefault(false);
        b->setProperty("grupo", name);
        connect(b, &QPushButton::clicked, this, [this, name] { group_->setText(name); });
        suggestionRow_->insertWidget(at++, b);
    }
    suggestions_->setVisible(!names.isEmpty());
    if (!names.isEmpty()) suggestions_->setFixedHeight(suggestions_->widget()->sizeHint().height());
}

void SavedEditor::fillGroupMenu() {
    QMenu* menu = groupMenu_->menu();
    menu->clear();
    for (const QString& name : groups_) {
        menu->addAction(shownText(name), this, [this, name] { group_->setText(name); });
    }
    if (!group_->text().isEmpty()) {
        menu->addSeparator();
        menu->addAction(QStringLiteral("Quitar del grupo"), this, [this] { group_->clear(); });
    }
}

PasswordPrompt::PasswordPrompt(const QString& title, const QString& subtitle, bool filesOnly, QWidget* parent)
    : QDialog(parent), filesOnly_(filesOnly) {
    setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("pedirContrasena"));
    setFixedWidth(380);
    setWindowTitle(QStringLiteral("Conectar con ") + shownText(title));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    QLabel* heading = headline(QStringLiteral("Conectar con ") + shownText(title), this);
    heading->setObjectName(QStringLiteral("titulo"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    QLabel* sub = caption(subtitle, this);
    sub->setObjectName(QStringLiteral("subtitulo"));
    sub->setFont(FontRole::monospaced(FontRole::Caption));
    column->addWidget(sub);
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("contrasena"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(QStringLiteral("Contraseña"));
    column->addWidget(password_);
    if (filesOnly) {
        auto* line = new QHBoxLayout;
        auto* icon = new QLabel(this);
        icon->setPixmap(symbols::icon(QStringLiteral("folder")).pixmap(14, 14));
        line->addWidget(icon);
        QLabel* note = caption(QStringLiteral("Sólo transferir archivos, sin ver la pantalla"), this);
        note->setObjectName(QStringLiteral("soloArchivos"));
        line->addWidget(note, 1);
        column->addLayout(line);
    } else {
        control_ = new QCheckBox(QStringLiteral("Controlar teclado y ratón"), this);
        control_->setObjectName(QStringLiteral("controlar"));
        control_->setChecked(true);
        column->addWidget(control_);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(QStringLiteral("Cancelar"), this);
    cancel_->setAutoDefault(false);
    connect_ = new QPushButton(filesOnly ? QStringLiteral("Abrir archivos") : QStringLiteral("Conectar"), this);
    // Return in the field reaches the dialog's default button; that is the one way to confirm.
    connect_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(connect_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    QObject::connect(connect_, &QPushButton::clicked, this, &PasswordPrompt::confirm);
}

void PasswordPrompt::confirm() {
    const QString text = password_->text();
    const bool control = filesOnly_ || !control_ || control_->isChecked();
    if (onConnect) onConnect(text.isEmpty() ? std::nullopt : std::optional<QString>(text), control);
}

NewGroupDialog::NewGroupDialog(QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("nuevoGrupo"));
    setWindowTitle(QStringLiteral("Nuevo grupo"));
    setFixedWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(headline(QStringLiteral("Nuevo grupo"), this));
    QLabel* message = plainLabel(QStringLiteral("Crea un grupo vacío. Luego, al añadir o editar un equipo, podrás meterlo en él."), this);
    message->setWordWrap(true);
    column->addWidget(message);
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("nombreGrupo"));
    name_->setPlaceholderText(QStringLiteral("Nombre"));
    column->addWidget(name_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(QStringLiteral("Cancelar"), this);
    cancel_->setAutoDefault(false);
    create_ = new QPushButton(QStringLiteral("Crear"), this);
    create_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(create_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(create_, &QPushButton::clicked, this, [this] {
        if (onCreate) onCreate(name_->text());
        accept();
    });
}

QMessageBox* makeDeleteQuestion(const QString& alias, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("preguntaEliminar"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    box->setText(QStringLiteral("¿Eliminar «") + shownText(alias) + QStringLiteral("» de la libreta?"));
    box->setInformativeText(
        QStringLiteral("Se borra también su contraseña guardada, y desaparece de la libreta en todos tus equipos."));
    box->addButton(QStringLiteral("Eliminar"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

}  // namespace quenlaris::app::book
