#pragma once
// The session page: what one viewer session is doing, one screen per phase, with its toolbar,
// overlays and status bar. Closing the page, whatever the reason, closes the session.
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <chrono>
#include <functional>

#include "app/models/app_model.h"
#include "app/ui/session/display_ref.h"

namespace quenlaris::app {

class Capsule;
class FirstContactNote;
class IdentityChangedView;
class NewHostView;
class NoticeBar;
class NoticePanel;
class PasswordRetry;
class RemoteScreen;
class SessionToolbar;
class StatusBar;

// The text of a disconnect reason.
QString describeReason(uint32_t reason);
// The failure message reports a changed host identity.
bool isKeyChanged(const QString& message);
// The title of the screen of a session that ended by itself: what the host's reason says.
QString endTitle(uint32_t reason);

// A standard empty state: a large symbol, a title and a description.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    explicit EmptyState(QWidget* parent = nullptr);
    void set(const QString& symbol, const QString& title, const QString& description, const QColor& tint = QColor());
    QLabel* title() const { return title_; }
    QLabel* description() const { return description_; }
    QLabel* symbol() const { return symbol_; }

private:
    QLabel* symbol_;
    QLabel* title_;
    QLabel* description_;
};

// What a session page shows when its session is no longer open.
class MissingSessionView : public EmptyState {
    Q_OBJECT
public:
    explicit MissingSessionView(QWidget* parent = nullptr);
};

class SessionWindow : public QMainWindow {
    Q_OBJECT
public:
    // Which screen of the stack shows.
    enum class Screen { Progress, Approval, Running, Identity, Password, Empty, Lost, NewHost };
    using OpenDisplay = std::function<void(const DisplayWindowRef&)>;

    SessionWindow(AppModel* model, ViewerSession* session, OpenDisplay openDisplay, QWidget* parent = nullptr);
    ~SessionWindow() override;

    ViewerSession* session() const { return session_; }
    Screen screen() const { return screen_; }
    QStackedWidget* stack() const { return stack_; }
    SessionToolbar* sessionToolbar() const { return toolbar_; }
    StatusBar* statusView() const { return status_; }
    // The texts of the current screen (title and detail) for tests and pictures.
    QLabel* screenTitle() const;
    QLabel* screenDetail() const;
    PasswordRetry* approvalForm() const { return approvalForm_; }
    PasswordRetry* passwordForm() const { return passwordForm_; }
    QPushButton* reconnectButton() const { return reconnect_; }
    QPushButton* closeButton() const { return close_; }
    NewHostView* newHostView() const { return newHost_; }
    Capsule* banner() const { return banner_; }
    Capsule* dropHint() const { return dropHint_; }
    NoticePanel* noImageNotice() const { return noImage_; }
    NoticeBar* noticeBar() const { return notice_; }
    // The remote screens of the running composition, in order.
    QList<RemoteScreen*> remoteScreens() const;
    QDialog* filesSheet() const { return sheet_; }
    bool noImageFlag() const { return llevaSinImagen_; }

    // Shortened by tests.
    std::chrono::milliseconds noImageDelay{8000};

    // Opens the file manager sheet.
    void showFiles();
    // "Desconectar": closes the session, then the page.
    void disconnectSession();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildScreens();
    void refresh();
    void refreshTitle();
    void refreshOverlays();
    void refreshComposition();
    void placeOverlays();
    void setScreen(Screen screen);
    void compositionShown(bool shown);
    void sessionGone();

    QPointer<AppModel> model_;
    QPointer<ViewerSession> session_;
    QUuid id_;
    OpenDisplay openDisplay_;
    SessionToolbar* toolbar_ = nullptr;
    StatusBar* status_ = nullptr;
    QWidget* content_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    Screen screen_ = Screen::Progress;
    // Screens.
    QLabel *progressTitle_, *progressDetail_;
    QLabel *approvalTitle_, *approvalText_;
    PasswordRetry* approvalForm_;
    QWidget* running_;
    QWidget* composition_ = nullptr;
    QWidget* filesView_ = nullptr;
    IdentityChangedView* identity_;
    NewHostView* newHost_;
    QLabel *passwordTitle_, *passwordMessage_;
    FirstContactNote *passwordFirstContact_, *approvalFirstContact_;
    PasswordRetry* passwordForm_;
    EmptyState* empty_;
    QLabel *lostIcon_, *lostTitle_, *lostDetail_;
    QPushButton* reconnect_;
    QPushButton* close_;
    // Overlays.
    Capsule* banner_;
    Capsule* dropHint_;
    NoticePanel* noImage_;
    NoticeBar* notice_;
    // The running composition as built: all displays in a row, and which.
    bool builtRow_ = false;
    std::vector<uint8_t> builtDisplays_;
    QList<RemoteScreen*> screens_;
    // The no-image wait and its flag (never cleared once set).
    QTimer noImageTimer_;
    bool compositionOnScreen_ = false;
    bool llevaSinImagen_ = false;
    QPointer<QDialog> sheet_;
    bool closed_ = false;
};

// The page for a session UUID: the session's page, or the missing-session page.
QMainWindow* makeSessionPage(AppModel* model, const QUuid& id, SessionWindow::OpenDisplay openDisplay);

}  // namespace quenlaris::app
