#pragma once
// The password form of a session that needs one: a password field and "Conectar". The text
// lives only in the field: never stored, logged or put in a property.
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "app/models/viewer_session.h"

namespace quenlaris::app {

class PasswordRetry : public QWidget {
    Q_OBJECT
public:
    explicit PasswordRetry(ViewerSession* session, QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }
    QPushButton* button() const { return button_; }
    // Empties the field (a new screen starts with an empty form).
    void clear();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void submit();
    QPointer<ViewerSession> session_;
    QLineEdit* field_;
    QPushButton* button_;
};

}  // namespace quenlaris::app
