#pragma once
// Alerts and confirmations as window-modal message boxes that never block the event loop.
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/models/presenters.h"

namespace quenlaris::app {

class MessageBoxAlerts : public AlertPresenter {
public:
    // `parent` gives the window to attach to (the main window), or null for a free-standing box.
    explicit MessageBoxAlerts(std::function<QWidget*()> parent) : parent_(std::move(parent)) {}
    void show(const Alert& alert) override;
    void confirm(const Confirmation& question, std::function<void(bool)> answer) override;

private:
    std::function<QWidget*()> parent_;
};

}  // namespace quenlaris::app
