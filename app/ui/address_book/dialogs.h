#pragma once
// The address book's dialogs: the saved-machine editor, the password prompt, the new-group
// alert and the question before a saved machine is deleted. All window-modal and plain text.
#include <QDialog>
#include <QMessageBox>
#include <QSet>
#include <functional>
#include <optional>

#include "app/models/records.h"
#include "app/models/secret_store.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QCheckBox;
class QHBoxLayout;

namespace quenlaris::app::book {

// Blanks and tabs off both ends (line breaks are kept, unlike QString::trimmed).
QString trimBlanks(const QString& text);

class SavedEditor : public QDialog {
    Q_OBJECT
public:
    // The store's answer to a save: absent when it worked, else the text to show.
    using SaveAction = std::function<std::optional<QString>(const SavedConnection&, const std::optional<QString>& password)>;

    SavedEditor(std::optional<SavedConnection> existing, QStringList groups, QSet<uint32_t> takenIDs,
                SecretStore* secrets, QWidget* parent = nullptr);

    SaveAction onSave;

    bool isValid() const;
    QStringList groupMatches(const QString& text) const;
    // Fills the fields from the machine being edited; run once when the editor opens.
    void preload();
    void save();

    QLineEdit* aliasField() const { return alias_; }
    QLineEdit* idField() const { return idText_; }
    QLineEdit* passwordField() const { return password_; }
    QLineEdit* groupField() const { return group_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QToolButton* groupMenuButton() const { return groupMenu_; }
    // The suggestion buttons now shown.
    QList<QPushButton*> suggestionButtons() const;
    QLabel* readNote() const { return readNote_; }
    QLabel* errorLabel() const { return error_; }
    // The "ID duplicado" alert while it is open.
    QMessageBox* duplicateAlert() const { return duplicate_; }

private:
    void refresh();
    void rebuildSuggestions();
    void fillGroupMenu();

    std::optional<SavedConnection> existing_;
    QStringList groups_;
    QSet<uint32_t> taken_;
    SecretStore* secrets_;
    QUuid newID_;                 // a new machine keeps one identity across attempts
    bool readFailed_ = false;     // the stored password could not be read
    bool passwordEdited_ = false;

    QLineEdit* alias_ = nullptr;
    QLineEdit* idText_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* group_ = nullptr;
    QLabel* destino_ = nullptr;
    QToolButton* groupMenu_ = nullptr;
    QScrollArea* suggestions_ = nullptr;
    QHBoxLayout* suggestionRow_ = nullptr;
    QLabel* readNote_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QMessageBox* duplicate_ = nullptr;
};

class PasswordPrompt : public QDialog {
    Q_OBJECT
public:
    PasswordPrompt(const QString& title, const QString& subtitle, bool filesOnly, QWidget* parent = nullptr);

    // The password (absent when the field is empty) and whether to control the screen.
    std::function<void(const std::optional<QString>& password, bool control)> onConnect;
    void confirm();

    QLineEdit* passwordField() const { return password_; }
    QCheckBox* controlSwitch() const { return control_; }
    QPushButton* connectButton() const { return connect_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    bool filesOnly_;
    QLineEdit* password_ = nullptr;
    QCheckBox* control_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// "Nuevo grupo": both buttons close it; "Crear" hands the name as typed.
class NewGroupDialog : public QDialog {
    Q_OBJECT
public:
    explicit NewGroupDialog(QWidget* parent = nullptr);
    std::function<void(const QString& name)> onCreate;
    QLineEdit* nameField() const { return name_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    QLineEdit* name_ = nullptr;
    QPushButton* create_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Deleting a saved machine also deletes its password and, through the sync, the machine on the
// person's other computers: asked first, "Cancelar" the default.
QMessageBox* makeDeleteQuestion(const QString& alias, QWidget* parent);

}  // namespace quenlaris::app::book
