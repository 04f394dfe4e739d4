#include "app/ui/settings/account_settings.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

namespace quenlaris::app {

using panekit::Tone;

namespace {

QLineEdit* secret(QWidget* parent, const QString& name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    return field;
}

}  // namespace

AccountSettings::AccountSettings(AccountModel* account, AlertPresenter* alerts, QWidget* parent)
    : QWidget(parent), account_(account), alerts_(alerts) {
    setObjectName(QStringLiteral("panelCuenta"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    if (account_ == nullptr) {
        layout->addWidget(panekit::text(QStringLiteral("El núcleo no arrancó."), this, QStringLiteral("sinNucleo")));
        layout->addStretch();
        return;
    }
    auto note = panekit::section(QString(), this, QStringLiteral("nota"));
    note.form->addRow(panekit::text(QStringLiteral("Con una cuenta, la libreta de equipos guardados se comparte entre todos "
                                                   "tus equipos. Las contraseñas guardadas no salen nunca de este equipo."),
                                    note.box, QStringLiteral("explicacion"), Tone::Secondary));
    layout->addWidget(note.box);

    stack_ = new panekit::PageStack(this);
    // Sign in.
    auto in = panekit::section(QStringLiteral("Iniciar sesión"), stack_, QStringLiteral("iniciarSesion"),
                               QStringLiteral("Las cuentas las da de alta el administrador desde su panel web."));
    otherServer_ = new panekit::StatusLabel(in.box, QStringLiteral("otroServidor"));
    in.form->addRow(otherServer_);
    email_ = new QLineEdit(in.box);
    email_->setObjectName(QStringLiteral("correo"));
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    in.form->addRow(QStringLiteral("Correo"), email_);
    password_ = secret(in.box, QStringLiteral("contrasena"));
    in.form->addRow(QStringLiteral("Contraseña"), password_);
    signIn_ = new QPushButton(QStringLiteral("Iniciar sesión"), in.box);
    signIn_->setObjectName(QStringLiteral("botonIniciar"));
    signIn_->setAutoDefault(false);
    in.form->addRow(signIn_);
    stack_->addPage(in.box);

    // Replace a temporary password.
    auto change = panekit::section(QStringLiteral("Cambiar la contraseña temporal"), stack_, QStringLiteral("cambiarClave"));
    change.form->addRow(panekit::text(QStringLiteral("Has entrado con una contraseña temporal: elige la tuya para seguir."),
                                      change.box, QStringLiteral("avisoTemporal")));
    temporary_ = secret(change.box, QStringLiteral("temporal"));
    change.form->addRow(QStringLiteral("Contraseña temporal"), temporary_);
    nueva_ = secret(change.box, QStringLiteral("nueva"));
    change.form->addRow(QStringLiteral("Nueva (mínimo 10 caracteres)"), nueva_);
    repetir_ = secret(change.box, QStringLiteral("repetir"));
    change.form->addRow(QStringLiteral("Repetir la nueva"), repetir_);
    change_ = new QPushButton(QStringLiteral("Cambiar contraseña"), change.box);
    change_->setObjectName(QStringLiteral("botonCambiar"));
    change_->setAutoDefault(false);
    change.form->addRow(change_);
    stack_->addPage(change.box);

    // Signed in.
    auto on = panekit::section(QStringLiteral("Sesión iniciada"), stack_, QStringLiteral("sesionIniciada"));
    accountRow_ = panekit::text(QString(), on.box, QStringLiteral("cuenta"));
    on.form->addRow(QStringLiteral("Cuenta"), accountRow_);
    serverRow_ = panekit::text(QString(), on.box, QStringLiteral("servidor"));
    on.form->addRow(QStringLiteral("Servidor"), serverRow_);
    syncLine_ = new panekit::StatusLabel(on.box, QStringLiteral("sincronizacion"));
    on.form->addRow(syncLine_);
    auto* buttons = new QHBoxLayout();
    sync_ = new QPushButton(QStringLiteral("Sincronizar ahora"), on.box);
    sync_->setObjectName(QStringLiteral("sincronizar"));
    sync_->setAutoDefault(false);
    signOut_ = new QPushButton(QStringLiteral("Cerrar sesión"), on.box);
    signOut_->setObjectName(QStringLiteral("cerrarSesion"));
    signOut_->setAutoDefault(false);
    panekit::setTone(signOut_, Tone::Red);
    buttons->addWidget(sync_);
    buttons->addStretch();
    buttons->addWidget(signOut_);
    on.form->addRow(buttons);
    stack_->addPage(on.box);
    layout->addWidget(stack_);

    error_ = new ResultRow(this, QStringLiteral("error"));
    layout->addWidget(error_);
    layout->addStretch();

    // The temporary password is the sign-in password carried over: one text, two fields.
    connect(password_, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (temporary_->text() != t) temporary_->setText(t);
    });
    connect(temporary_, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (password_->text() != t) password_->setText(t);
    });
    for (QLineEdit* field : {email_, password_, temporary_, nueva_, repetir_}) {
        connect(field, &QLineEdit::textChanged, this, &AccountSettings::updateButtons);
    }
    connect(signIn_, &QPushButton::clicked, this, &AccountSettings::signIn);
    // Return in either field signs in, once both are filled and nothing else runs.
    connect(email_, &QLineEdit::returnPressed, this, &AccountSettings::signIn);
    connect(password_, &QLineEdit::returnPressed, this, &AccountSettings::signIn);
    connect(change_, &QPushButton::clicked, this, &AccountSettings::changePassword);
    connect(sync_, &QPushButton::clicked, this, [this] {
        if (account_) account_->syncNow();
    });
    connect(signOut_, &QPushButton::clicked, this, &AccountSettings::signOut);
    connect(account_, &AccountModel::statusChanged, this, &AccountSettings::render);
    connect(account_, &AccountModel::syncingChanged, this, &AccountSettings::renderSync);
    connect(account_, &AccountModel::lastSyncChanged, this, &AccountSettings::renderSync);
    connect(account_, &AccountModel::syncErrorChanged, this, &AccountSettings::renderSync);
    render();
}

AccountSettings::Page AccountSettings::page() const {
    if (stack_ == nullptr) return Page::NoCore;
    return static_cast<Page>(stack_->currentIndex());
}

void AccountSettings::render() {
    if (!account_) return;
    const auto& s = account_->status();
    stack_->setCurrentIndex(s.loggedIn && s.mustChangePassword ? 1 : s.loggedIn ? 2 : 0);
    otherServer_->setVisible(s.otherServer.has_value());
    if (s.otherServer) {
        otherServer_->set(QStringLiteral("exclamationmark.triangle"),
                          QStringLiteral("Tu sesión es del servidor ") + *s.otherServer + QStringLiteral(", no de ") +
                              (s.server.isEmpty() ? QStringLiteral("este") : s.server) +
                              QStringLiteral(". Inicia sesión aquí con una cuenta de este servidor."),
                          Tone::Orange);
    }
    accountRow_->setText(s.name.isEmpty() ? s.email : s.name + QStringLiteral(" (") + s.email + QLatin1Char(')'));
    serverRow_->setText(s.server);
    renderSync();
    updateButtons();
}

void AccountSettings::renderSync() {
    if (!account_) return;
    bool shown = true;
    if (account_->syncing()) {
        syncLine_->set(QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("Sincronizando…"), Tone::Secondary);
    } else if (account_->syncError()) {
        syncLine_->set(QStringLiteral("exclamationmark.triangle.fill"), *account_->syncError(), Tone::Orange);
    } else if (account_->lastSync()) {
        syncLine_->set(QStringLiteral("checkmark.icloud"),
                       QStringLiteral("Libreta sincronizada ") +
                           QLocale().toString(account_->lastSync()->toLocalTime().time(), QLocale::ShortFormat),
                       Tone::Green);
    } else {
        shown = false;
    }
    syncLine_->setVisible(shown);
    sync_->setEnabled(!account_->syncing());
}

void AccountSettings::updateButtons() {
    if (!account_) return;
    signIn_->setEnabled(!working_ && !email_->text().isEmpty() && !password_->text().isEmpty());
    change_->setEnabled(!working_ && !temporary_->text().isEmpty() && !nueva_->text().isEmpty());
    // Signing out while another action runs would race it.
    signOut_->setEnabled(!working_);
}

void AccountSettings::setError(const std::optional<QString>& error) {
    if (error_ == nullptr) return;
    if (error) {
        error_->report(*error, true);
    } else {
        error_->clear();
    }
}

void AccountSettings::ejecutar(Action action) {
    working_ = true;
    setError(std::nullopt);
    updateButtons();
    // The action runs to its end even when the pane is gone meanwhile.
    QPointer<AccountSettings> self(this);
    action([self](std::optional<QString> error) {
        if (!self) return;
        self->working_ = false;
        self->setError(error);
        if (!error) {
            self->password_->clear();
            self->nueva_->clear();
            self->repetir_->clear();
        }
        self->updateButtons();
    });
}

void AccountSettings::signIn() {
    if (!account_ || !signIn_->isEnabled()) return;
    const QString e = email_->text(), p = password_->text();
    QPointer<AccountModel> account = account_;
    ejecutar([account, e, p](AccountModel::Done done) {
        if (account) account->login(e, p, std::move(done));
    });
}

void AccountSettings::changePassword() {
    if (!account_ || !change_->isEnabled()) return;
    if (nueva_->text() != repetir_->text()) {
        setError(QStringLiteral("Las dos contraseñas nuevas no coinciden."));
        return;
    }
    const QString current = temporary_->text(), next = nueva_->text();
    QPointer<AccountModel> account = account_;
    ejecutar([account, current, next](AccountModel::Done done) {
        if (account) account->changePassword(current, next, std::move(done));
    });
}

void AccountSettings::askSignOut(const QString& why, const QString& accept, std::function<void()> then) {
    Confirmation question;
    question.text = QStringLiteral("¿Cerrar la sesión?");
    question.informativeText = why;
    question.acceptButton = accept;
    question.cancelButton = QStringLiteral("Cancelar");
    question.destructive = true;
    question.over = this;
    QPointer<AccountSettings> self(this);
    alerts_->confirm(question, [self, then = std::move(then)](bool accepted) {
        if (accepted && self && self->account_) then();
    });
}

void AccountSettings::signOut() {
    if (!account_ || working_ || alerts_ == nullptr) return;
    askSignOut(QStringLiteral("Se quitan de este equipo los equipos guardados y sus contraseñas; siguen en tu cuenta."),
               QStringLiteral("Cerrar sesión"), [this] {
                   QPointer<AccountSettings> self(this);
                   QPointer<AccountModel> account = account_;
                   ejecutar([self, account](AccountModel::Done done) {
                       if (!account) return;
                       account->logout([self, done](std::optional<QString> error) {
                           done(error);
                           // The last sync failed and nothing was removed: ask whether to lose what was not sent.
                           if (error && self) self->askForcedSignOut();
                       });
                   });
               });
}

void AccountSettings::askForcedSignOut() {
    askSignOut(QStringLiteral("No se pudo sincronizar la libreta antes de cerrar la sesión. Si la cierras igualmente, los "
                              "cambios que no se hayan subido se perderán."),
               QStringLiteral("Cerrar sesión igualmente"), [this] {
                   QPointer<AccountModel> account = account_;
                   ejecutar([account](AccountModel::Done done) {
                       if (account) account->forceLogout(std::move(done));
                   });
               });
}

void AccountSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (account_) account_->refresh();
}

}  // namespace quenlaris::app
