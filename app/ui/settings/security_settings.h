#pragma once
// "Seguridad": the password the settings lock asks for, changed or put back to the factory code.
#include <QPushButton>
#include <QWidget>

#include "app/ui/view_context.h"

namespace quenlaris::app {

class PasswordForm;
class ResultRow;

class SecuritySettings : public QWidget {
    Q_OBJECT
public:
    explicit SecuritySettings(ViewContext context, QWidget* parent = nullptr);
    PasswordForm* form() const { return form_; }
    void reset();

private:
    void render();
    ViewContext context_;
    PasswordForm* form_;
    ResultRow* result_;
    QWidget* factoryWarning_;
    QWidget* ownPassword_;
    QPushButton* reset_;
};

}  // namespace quenlaris::app
