#pragma once
// What a session page says about the host's identity: the first contact's fingerprint beside the
// password form, the question a host met for the first time waits on before the password leaves,
// and the changed-identity screen with both fingerprints and the deliberate way to trust the new
// one (a confirmation that defaults to no).
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "app/models/viewer_session.h"

namespace quenlaris::app {

class EmptyState;

inline const QString kFirstContactText =
    QStringLiteral("Primera conexión con este equipo: compara la huella con quien te lo comparte.");

// The first contact's notice: empty and hidden unless the session knows a first-contact
// fingerprint.
class FirstContactNote : public QLabel {
    Q_OBJECT
public:
    explicit FirstContactNote(QWidget* parent);
    void showFor(const ViewerSession* session);
};

// A host met for the first time: its fingerprint with the first-contact text, "Conectar" to go on
// and "Cancelar" as the default (Return, Enter and Escape cancel), so nothing is sent by accident.
class NewHostView : public QWidget {
    Q_OBJECT
public:
    explicit NewHostView(QWidget* parent);
    void present(ViewerSession* session);
    QLabel* title() const;
    QLabel* description() const;
    QPushButton* trustButton() const { return trust_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    EmptyState* state_;
    QPushButton* trust_;
    QPushButton* cancel_;
    QPointer<ViewerSession> session_;
};

// The two fingerprints of a refusal for a changed identity, from the core's fixed text
// ("conocida X, ofrecida Y"); empty when the text has none.
struct ChangedFingerprints {
    QString known, offered;
    static ChangedFingerprints of(const QString& message);
};

class IdentityChangedView : public QWidget {
    Q_OBJECT
public:
    explicit IdentityChangedView(QWidget* parent);
    void present(ViewerSession* session, const QString& message);
    QLabel* title() const;
    QLabel* description() const;
    QLabel* knownFingerprint() const { return known_; }
    QLabel* offeredFingerprint() const { return offered_; }
    QPushButton* trustButton() const { return trust_; }
    QLabel* error() const { return error_; }
    // The confirmation while it is open (tests press its buttons).
    QMessageBox* confirmation() const { return confirmation_; }

private:
    void askToTrust();

    EmptyState* state_;
    QWidget* prints_;
    QLabel* known_;
    QLabel* offered_;
    QPushButton* trust_;
    QLabel* error_;
    QPointer<QMessageBox> confirmation_;
    QPointer<ViewerSession> session_;
};

}  // namespace quenlaris::app
