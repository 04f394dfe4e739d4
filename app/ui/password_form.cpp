#include "app/ui/password_form.h"

#include "app/ui/view_parts.h"

namespace quenlaris::app {

PasswordForm::PasswordForm(QWidget* parent, Setter setter, ResultRow* result)
    : QObject(parent), setter_(std::move(setter)), result_(result) {
    password_ = new QLineEdit(parent);
    password_->setObjectName(QStringLiteral("nuevaContrasena"));
    confirmation_ = new QLineEdit(parent);
    confirmation_->setObjectName(QStringLiteral("repetirContrasena"));
    for (QLineEdit* e : {password_, confirmation_}) {
        e->setEchoMode(QLineEdit::Password);
        connect(e, &QLineEdit::textChanged, this, &PasswordForm::render);
    }
    save_ = new QPushButton(QStringLiteral("Guardar"), parent);
    save_->setObjectName(QStringLiteral("guardar"));
    save_->setAutoDefault(false);
    connect(save_, &QPushButton::clicked, this, &PasswordForm::save);
    render();
}

bool PasswordForm::same(const QString& a, const QString& b) {
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

void PasswordForm::render() {
    save_->setEnabled(!password_->text().isEmpty() && same(password_->text(), confirmation_->text()));
}

void PasswordForm::save() {
    const QString text = password_->text();
    if (text.isEmpty() || !same(text, confirmation_->text())) return;
    if (std::optional<QString> error = setter_(text)) {
        result_->report(*error, true);
        return;
    }
    result_->report(QStringLiteral("Contraseña guardada."), false);
    password_->clear();
    confirmation_->clear();
}

void PasswordForm::remove(const QString& done) {
    if (std::optional<QString> error = setter_(std::nullopt)) {
        result_->report(*error, true);
        return;
    }
    result_->report(done, false);
}

}  // namespace quenlaris::app
