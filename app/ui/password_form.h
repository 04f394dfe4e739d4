#pragma once
// The "Cambiar la contraseña" form of the access and security panes: a new password typed
// twice, saved through the host controller, the result shown in the pane's result row.
#include <QLineEdit>
#include <QPushButton>
#include <QObject>
#include <functional>
#include <optional>

namespace quenlaris::app {

class ResultRow;

class PasswordForm : public QObject {
    Q_OBJECT
public:
    // `setter` stores a password (absent: removes it) and answers the error text or nothing.
    using Setter = std::function<std::optional<QString>(const std::optional<QString>&)>;
    PasswordForm(QWidget* parent, Setter setter, ResultRow* result);

    QLineEdit* password() const { return password_; }
    QLineEdit* confirmation() const { return confirmation_; }
    QPushButton* saveButton() const { return save_; }
    // The two texts are the same as Unicode text (canonically equivalent forms count as equal).
    static bool same(const QString& a, const QString& b);

    void save();
    // Removes the stored password; `done` is the success text. The fields keep what they hold.
    void remove(const QString& done);

private:
    void render();
    Setter setter_;
    ResultRow* result_;
    QLineEdit* password_;
    QLineEdit* confirmation_;
    QPushButton* save_;
};

}  // namespace quenlaris::app
