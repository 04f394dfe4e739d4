#include "app/ui/settings_window.h"

#include <QLayout>
#include <QScrollArea>

#include "app/ui/settings/access_settings.h"
#include "app/ui/panel_slots.h"
#include "app/ui/settings/security_settings.h"
#include "app/ui/settings_lock.h"
#include "app/ui/symbols.h"

namespace quenlaris::app {

namespace {

QWidget* makePane(int index, const ViewContext& context, QWidget* parent) {
    switch (index) {
        case 0: return new UnattendedSettings(context, parent);
        case 1: return makeServerPane(context, parent);
        case 2: return makeAccountPane(context, parent);
        case 3: return new SecuritySettings(context, parent);
        case 4: return makePermissionsPane(context, parent);
        default: return makeAboutPane(context, parent);
    }
}

}  // namespace

SettingsWindow::SettingsWindow(ViewContext context, QWidget* parent) : QMainWindow(parent), context_(context) {
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(QStringLiteral("Ajustes"));
    stack_ = new QStackedWidget(this);
    setCentralWidget(stack_);
    lock();
}

void SettingsWindow::lock() {
    if (tabs_) {
        stack_->removeWidget(tabs_);
        delete tabs_.data();
    }
    if (lock_) {
        stack_->removeWidget(lock_);
        delete lock_.data();
    }
    // A lock shown afresh starts with an empty field and no wrong-password line.
    lock_ = new SettingsLock(context_, [this] { openTabs(); }, stack_);
    stack_->addWidget(lock_);
    stack_->setCurrentWidget(lock_);
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setFixedWidth(460);
    // As tall as the lock's wrapped texts need at that width, with room for the lines that
    // come and go (wrong password, waiting).
    QLayout* content = lock_->layout();
    const int needed = content->hasHeightForWidth() ? content->heightForWidth(460) : content->sizeHint().height();
    resize(460, std::max(needed + 80, 380) + (menuWidget() != nullptr ? menuWidget()->sizeHint().height() : 0));
}

void SettingsWindow::openTabs() {
    tabs_ = new QTabWidget(stack_);
    tabs_->setObjectName(QStringLiteral("pestanas"));
    for (int i = 0; i < static_cast<int>(std::size(kTabs)); ++i) {
        // Each pane scrolls when the window is shorter than its content, never squeezed.
        auto* scroll = new QScrollArea(tabs_);
        scroll->setObjectName(QStringLiteral("desplazamiento"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QWidget* pane = makePane(i, context_, scroll);
        scroll->setWidget(pane);
        scroll->viewport()->setAutoFillBackground(false);
        pane->setAutoFillBackground(false);
        tabs_->addTab(scroll, symbols::icon(QString::fromLatin1(kTabs[i].symbol)), QString::fromUtf8(kTabs[i].label));
        tabs_->tabBar()->setTabData(i, QString::fromLatin1(kTabs[i].symbol));
    }
    tabs_->setCurrentIndex(0);
    stack_->addWidget(tabs_);
    stack_->setCurrentWidget(tabs_);
    // The lock goes later: this runs inside its own slot.
    if (lock_) {
        stack_->removeWidget(lock_);
        lock_->deleteLater();
        lock_ = nullptr;
    }
    setMinimumSize(660, 540);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(700, 600);
}

QWidget* SettingsWindow::pane(int index) const {
    auto* scroll = tabs_ ? qobject_cast<QScrollArea*>(tabs_->widget(index)) : nullptr;
    return scroll != nullptr ? scroll->widget() : nullptr;
}

QWidget* SettingsWindow::currentPane() const { return tabs_ ? pane(tabs_->currentIndex()) : nullptr; }

void SettingsWindow::showEvent(QShowEvent* event) {
    lock();
    QMainWindow::showEvent(event);
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    lock();
}

}  // namespace quenlaris::app
