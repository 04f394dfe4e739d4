#pragma once
// The right side of the main window on "Conectar": connect to another machine by its ID or by
// its address, filled in one click from the connection info the other person copied.
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/connect_logic.h"
#include "app/ui/view_context.h"

namespace quenlaris::app {

class ConnectPanel : public QWidget {
    Q_OBJECT
public:
    // `initial`: what the form held when the panel was last left (the main window keeps it).
    explicit ConnectPanel(ViewContext context, QWidget* parent = nullptr, const ConnectLogic::Form& initial = {});

    const ConnectLogic::Form& form() const { return form_; }
    const std::optional<QString>& error() const { return error_; }
    bool rendezvousReady() const;
    bool puedeGuardar() const;

    void setMode(ConnectLogic::Mode mode);
    // Reads the clipboard's text (its first 64 KiB) and fills the form.
    void pasteConnectionInfo();
    // "Conectar": clears the message, then connects in the chosen mode. Does nothing while the
    // button is disabled.
    void connectNow();
    void connectByID();
    void connectDirect();

private:
    void render();
    void pullFields();
    void pushFields();
    void save(ViewerSession* session, const ConnectionTarget& target, const QString& fallbackAlias);
    void openWindow(ViewerSession* session);
    // After opening: a session that did not start shows the error; one already open says so;
    // a new one is remembered (`remember`, once its host is trusted) when asked for and allowed.
    // Then its window comes up.
    void finishOpening(ViewerSession* session, const std::function<void()>& remember);
    void setError(std::optional<QString> text);

    ViewContext context_;
    ConnectLogic::Form form_;
    std::optional<QString> error_;
    QLabel* subtitle_;
    QButtonGroup* modes_;
    QFormLayout* rows_;
    QLineEdit* deviceID_;
    QLineEdit* address_;
    QLineEdit* password_;
    QCheckBox* control_;
    QCheckBox* filesOnly_;
    QCheckBox* remember_;
    QLineEdit* alias_;
    QLabel* loginNote_;
    QWidget* rendezvousNote_;
    QLabel* rendezvousNoteText_ = nullptr;
    QWidget* errorRow_;
    QLabel* errorText_;
    QPushButton* connect_;
    bool pushing_ = false;
};

}  // namespace quenlaris::app
