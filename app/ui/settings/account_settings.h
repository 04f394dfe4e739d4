#pragma once
// The settings' "Cuenta" tab: signing in to the account server, replacing a temporary password,
// the address book's last sync, a sync on demand and signing out (asked first: the saved
// computers leave this machine).
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/models/account_model.h"
#include "app/models/presenters.h"
#include "app/ui/settings/pane_kit.h"
#include "app/ui/view_parts.h"

namespace quenlaris::app {

class AccountSettings : public QWidget {
    Q_OBJECT
public:
    // `account` is absent when the core did not start; `alerts` asks before signing out.
    AccountSettings(AccountModel* account, AlertPresenter* alerts, QWidget* parent = nullptr);

    using Action = std::function<void(AccountModel::Done)>;
    // Runs one account action: working, error cleared; at its end the error shown and, on success,
    // the password fields emptied (the e-mail stays).
    void ejecutar(Action action);
    void signIn();
    void changePassword();
    void signOut();

    enum class Page { SignIn, ChangePassword, SignedIn, NoCore };
    Page page() const;
    bool working() const { return working_; }

    QLineEdit* email() const { return email_; }
    QLineEdit* password() const { return password_; }
    QLineEdit* temporary() const { return temporary_; }
    QLineEdit* nueva() const { return nueva_; }
    QLineEdit* repetir() const { return repetir_; }
    QPushButton* signInButton() const { return signIn_; }
    QPushButton* changeButton() const { return change_; }
    QPushButton* syncButton() const { return sync_; }
    QPushButton* signOutButton() const { return signOut_; }
    panekit::StatusLabel* otherServer() const { return otherServer_; }
    panekit::StatusLabel* syncLine() const { return syncLine_; }
    ResultRow* error() const { return error_; }
    QLabel* accountRow() const { return accountRow_; }
    QLabel* serverRow() const { return serverRow_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void renderSync();
    void updateButtons();
    void setError(const std::optional<QString>& error);
    // "¿Cerrar la sesión?" with `why`; `then` runs once the person accepts.
    void askSignOut(const QString& why, const QString& accept, std::function<void()> then);
    void askForcedSignOut();

    QPointer<AccountModel> account_;
    AlertPresenter* alerts_;
    bool working_ = false;

    panekit::PageStack* stack_ = nullptr;
    panekit::StatusLabel* otherServer_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* signIn_ = nullptr;
    QLineEdit* temporary_ = nullptr;
    QLineEdit* nueva_ = nullptr;
    QLineEdit* repetir_ = nullptr;
    QPushButton* change_ = nullptr;
    QLabel* accountRow_ = nullptr;
    QLabel* serverRow_ = nullptr;
    panekit::StatusLabel* syncLine_ = nullptr;
    QPushButton* sync_ = nullptr;
    QPushButton* signOut_ = nullptr;
    ResultRow* error_ = nullptr;
};

}  // namespace quenlaris::app
