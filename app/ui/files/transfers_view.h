#pragma once
// The transfers button of a session window and its popover: the ring shows how far the running
// transfers have got; the popover lists every transfer of the session, sends files chosen in a
// dialog, clears the finished ones and shows a received file in its folder.
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <functional>

#include "app/models/session_files.h"

namespace quenlaris::app {
class ViewerSession;
}

namespace quenlaris::app::files {

class TransfersPopover;

// The help text of the transfers button for `running` transfers at `fraction`.
QString transfersHelp(int running, std::optional<double> fraction);

class TransfersButton : public QToolButton {
    Q_OBJECT
    Q_PROPERTY(double span READ span NOTIFY spanChanged)
public:
    // Opens the session's popover below itself when clicked.
    TransfersButton(ViewerSession* session, QWidget* parent = nullptr);
    TransfersPopover* popover() const { return popover_; }
    void openPopover();
    // The part of the circle the ring covers now (0 with no ring; at least 0.02 with one).
    double span() const { return span_; }
    // Where the ring is heading.
    double targetSpan() const { return target_; }
    bool ringShown() const { return ring_; }
    QSize sizeHint() const override { return {30, 30}; }

signals:
    void spanChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    QPointer<ViewerSession> session_;
    QPointer<TransferList> transfers_;
    QPointer<TransfersPopover> popover_;
    QVariantAnimation animation_;
    double span_ = 0;
    double target_ = 0;
    bool ring_ = false;
};

// One transfer in the popover.
class TransferRow : public QWidget {
    Q_OBJECT
public:
    TransferRow(const Transfer& transfer, QWidget* parent = nullptr);
    void setTransfer(const Transfer& transfer);
    QLabel* status() const { return status_; }
    QToolButton* reveal() const { return reveal_; }
    QProgressBar* bar() const { return bar_; }

signals:
    void revealRequested(const QString& path);

private:
    QLabel* icon_;
    QLabel* name_;
    QLabel* status_;
    QProgressBar* bar_;
    QToolButton* reveal_;
    QString fullName_;
    std::optional<QString> path_;
};

class TransfersPanel : public QWidget {
    Q_OBJECT
public:
    // Chooses files to send; the default is the desktop's open dialog (files only, several).
    using Chooser = std::function<QStringList(QWidget*)>;
    using Revealer = std::function<void(const QString&)>;
    TransfersPanel(ViewerSession* session, QWidget* parent = nullptr);
    void setChooser(Chooser chooser) { chooser_ = std::move(chooser); }
    void setRevealer(Revealer revealer) { revealer_ = std::move(revealer); }

    QPushButton* sendButton() const { return send_; }
    QPushButton* clearButton() const { return clear_; }
    QStackedWidget* stack() const { return stack_; }
    QWidget* placeholder() const { return placeholder_; }
    QList<TransferRow*> rows() const;
    void send();

private:
    void rebuild();
    void updateRow(int row);
    QPointer<ViewerSession> session_;
    Chooser chooser_;
    Revealer revealer_;
    QPushButton* send_;
    QPushButton* clear_;
    QStackedWidget* stack_;
    QWidget* placeholder_;
    QWidget* rowsHolder_;
    QVBoxLayout* rowsLayout_;
};

// The popover: a popup frame of 340 × 380 below the button, closed by a click outside.
class TransfersPopover : public QFrame {
    Q_OBJECT
public:
    TransfersPopover(ViewerSession* session, QWidget* parent = nullptr);
    TransfersPanel* panel() const { return panel_; }
    void showBelow(QWidget* anchor);

private:
    TransfersPanel* panel_;
};

}  // namespace quenlaris::app::files
