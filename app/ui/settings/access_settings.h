#pragma once
// "Acceso": how a viewer may get in when nobody here reads out the session password: the
// unattended password, requests without password, direct connections.
#include <QCheckBox>
#include <QPushButton>
#include <QWidget>

#include "app/ui/view_context.h"

namespace quenlaris::app {

class PasswordForm;
class ResultRow;

class UnattendedSettings : public QWidget {
    Q_OBJECT
public:
    explicit UnattendedSettings(ViewContext context, QWidget* parent = nullptr);
    PasswordForm* form() const { return form_; }
    ResultRow* result() const { return result_; }
    void remove();
    // The toggles' actions (they react to clicks only, so model updates never call back).
    void setPasswordless(bool allow);
    void setDirect(bool enabled);

private:
    void render();
    ViewContext context_;
    PasswordForm* form_;
    ResultRow* result_;
    QWidget* configured_;
    QPushButton* remove_;
    QCheckBox* passwordless_;
    QCheckBox* direct_;
    QWidget* directError_;
};

}  // namespace quenlaris::app
