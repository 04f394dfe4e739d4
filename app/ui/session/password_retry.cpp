#include "app/ui/session/password_retry.h"

#include <QHBoxLayout>

namespace quenlaris::app {

PasswordRetry::PasswordRetry(ViewerSession* session, QWidget* parent) : QWidget(parent), session_(session) {
    setObjectName(QStringLiteral("passwordRetry"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("passwordField"));
    field_->setEchoMode(QLineEdit::Password);
    field_->setPlaceholderText(QStringLiteral("Contraseña"));
    field_->setFixedWidth(220);
    button_ = new QPushButton(QStringLiteral("Conectar"), this);
    button_->setObjectName(QStringLiteral("passwordConnect"));
    // A page is not a dialog: no default button, so Return reaches only the field's signal.
    button_->setAutoDefault(false);
    button_->setDefault(false);
    button_->setEnabled(false);
    row->addStretch();
    row->addWidget(field_);
    row->addWidget(button_);
    row->addStretch();
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { button_->setEnabled(!text.isEmpty()); });
    connect(field_, &QLineEdit::returnPressed, this, &PasswordRetry::submit);
    connect(button_, &QPushButton::clicked, this, &PasswordRetry::submit);
}

void PasswordRetry::clear() { field_->clear(); }

void PasswordRetry::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    field_->setFocus(Qt::OtherFocusReason);
}

void PasswordRetry::submit() {
    // Only while the form is on screen (its page current) and there is something to send.
    if (!isVisible() || field_->text().isEmpty() || !session_) return;
    session_->retry(field_->text());
}

}  // namespace quenlaris::app
