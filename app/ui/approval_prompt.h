#pragma once
// The prompt that asks the person at this machine whether a caller may take control without a
// password: one floating window per request, denied by itself when its countdown runs out,
// answered exactly once. Return never accepts (the prompt comes up while someone may be typing
// elsewhere); Escape and closing the window deny.
#include <QDialog>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/models/presenters.h"
#include "app/ui/view_context.h"

namespace quenlaris::app {

// The request text as the core writes it: the fingerprint, a line feed, the caller's name.
struct ApprovalRequestText {
    QString huella;  // first piece, unchanged
    QString quien;   // second piece, blanks trimmed, cleaned for display
    static ApprovalRequestText parse(const QString& request);
    // Control and bidirectional formatting characters removed, at most 64 characters kept: the
    // name is the caller's own claim.
    static QString cleanName(const QString& name);
    // A viewer as the lists of who is in name it: the name its prompt showed, then its
    // fingerprint in brackets; the fingerprint alone when it came in unasked or nameless.
    static QString viewerLabel(const QString& request, const QString& fingerprint);
};

class ApprovalDialog : public QDialog {
    Q_OBJECT
public:
    ApprovalDialog(const QString& request, std::function<void(bool)> onResolve, const Timing& timing,
                   QWidget* parent = nullptr);
    // Called instead of a refusal when the countdown runs out, if set.
    std::function<void()> onUnanswered;
    int remaining() const { return remaining_; }
    bool answered() const { return answered_; }
    QPushButton* acceptButton() const { return accept_; }
    QPushButton* denyButton() const { return deny_; }
    // Once only: the answer is delivered, then the window closes.
    void resolve(bool allow);
    // The caller left: the window closes with no answer to give.
    void withdraw();

signals:
    void resolved(bool allow);
    void withdrawn();

public slots:
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void tick();
    void deliver(bool allow);
    std::function<void(bool)> onResolve_;
    QTimer timer_;
    QLabel* countdown_;
    QPushButton* deny_;
    QPushButton* accept_;
    int remaining_;
    bool answered_ = false;
};

class ApprovalDialogPresenter : public ApprovalPresenter {
public:
    explicit ApprovalDialogPresenter(Timing timing = {});
    ~ApprovalDialogPresenter() override;
    // The one the program installs as the app model's approval hook.
    static std::shared_ptr<ApprovalDialogPresenter> shared();

    void present(uint32_t requestId, const QString& request, std::function<void(bool)> onResolve) override;
    void present(uint32_t requestId, const QString& request, std::function<void(bool)> onResolve,
                 std::function<void()> onUnanswered) override;
    void withdraw(uint32_t requestId) override;
    ApprovalDialog* window(uint32_t requestId) const { return windows_.value(requestId); }
    int openCount() const;

private:
    Timing timing_;
    QHash<quint32, QPointer<ApprovalDialog>> windows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quenlaris::app
