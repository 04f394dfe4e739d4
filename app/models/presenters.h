#pragma once
// What the models ask of the person at this machine, behind interfaces the tests script.
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>

namespace quenlaris::app {

struct Alert {
    enum class Style { Informational, Warning };
    Style style = Style::Informational;
    QString text;
    QString informativeText;
};

struct Confirmation {
    QString text;
    QString informativeText;
    QString acceptButton;
    QString cancelButton;  // the default button
    bool destructive = false;  // the accept button removes something
    // A widget of the window the question is about, so it is asked over that window; none: the
    // presenter's own choice.
    QPointer<QObject> over;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert without blocking the event loop.
    virtual void show(const Alert& alert) = 0;
    // Asks; `answer` is called once on the main thread, false when cancelled or closed.
    virtual void confirm(const Confirmation& question, std::function<void(bool)> answer) = 0;
};

class ApprovalPresenter {
public:
    virtual ~ApprovalPresenter() = default;
    // Shows one request; `onResolve` is called once on the main thread with the answer.
    virtual void present(uint32_t requestId, const QString& request, std::function<void(bool)> onResolve) = 0;
    // As above; when the prompt's own countdown runs out, `onUnanswered` is called instead of a
    // refusal, so the caller hears that nobody answered. A presenter without a countdown of its
    // own ignores it.
    virtual void present(uint32_t requestId, const QString& request, std::function<void(bool)> onResolve,
                         std::function<void()> onUnanswered) {
        (void)onUnanswered;
        present(requestId, request, std::move(onResolve));
    }
    // The attempt that made request `requestId` has gone: the request is over, unanswered.
    virtual void withdraw(uint32_t requestId) { (void)requestId; }
};

// The approval prompt until the main window's own exists: it shows nothing, and the core's own
// time limit refuses the request.
class SilentApprovalPresenter : public ApprovalPresenter {
public:
    void present(uint32_t, const QString&, std::function<void(bool)>) override {}
};

}  // namespace quenlaris::app
