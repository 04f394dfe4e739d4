#include "app/models/permission_state.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <quenlaris.h>

namespace quenlaris::app {

PermissionState::PermissionState(int intervalMs, QObject* parent) : QObject(parent), intervalMs_(intervalMs) { refresh(); }

void PermissionState::refresh() {
    if (inFlight_) {
        again_ = true;
        return;
    }
    inFlight_ = true;
    QPointer<PermissionState> self(this);
    QThreadPool::globalInstance()->start([self] {
        const bool screen = ql_permission_screen_recording();
        const bool access = ql_permission_accessibility();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, screen, access] {
                if (self) self->apply(screen, access);
            },
            Qt::QueuedConnection);
    });
}

void PermissionState::apply(bool screen, bool access) {
    inFlight_ = false;
    if (screen != screenRecording_) {
        screenRecording_ = screen;
        emit screenRecordingChanged();
    }
    if (access != accessibility_) {
        accessibility_ = access;
        emit accessibilityChanged();
    }
    emit refreshed();
    if (timer_ != nullptr && screenRecording_ && accessibility_) stopPolling();
    if (again_) {
        again_ = false;
        refresh();
    }
}

void PermissionState::startPolling() {
    if (timer_ != nullptr) return;
    timer_ = new QTimer(this);
    timer_->setInterval(intervalMs_);
    connect(timer_, &QTimer::timeout, this, &PermissionState::refresh);
    timer_->start();
}

void PermissionState::stopPolling() {
    if (timer_ == nullptr) return;
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
}

}  // namespace quenlaris::app
