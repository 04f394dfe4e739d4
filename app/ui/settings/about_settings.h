#pragma once
// The settings' "Acerca de" tab: starting at login and hidden, sessions as tabs, the quality new
// sessions start with, shortcut adaptation, this machine's identity, and the diagnostics log and
// report.
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSettings>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/models/core.h"
#include "app/ui/settings/pane_kit.h"
#include "app/ui/view_parts.h"

namespace quenlaris::app {

class AboutSettings : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // The autostart entry: set answers whether it is now enabled.
        std::function<bool(bool)> setLoginItem;
        std::function<bool()> loginItemEnabled;
        // Opens a file with its default application; `done(false)` when that did not work.
        std::function<void(const QString&, std::function<void(bool)>)> openFile;
        // Shows a file selected in the file manager.
        std::function<void(const QString&)> revealFile;
        int noticeMs = 2000;
    };
    // `core` is absent when the core did not start; `settings` is the app's settings file.
    AboutSettings(std::shared_ptr<Core> core, QSettings* settings, QWidget* parent = nullptr)
        : AboutSettings(std::move(core), settings, Options(), parent) {}
    AboutSettings(std::shared_ptr<Core> core, QSettings* settings, Options options, QWidget* parent = nullptr);

    void showLog();
    void copyDiagnostics();

    QCheckBox* launchAtLogin() const { return launchAtLogin_; }
    QCheckBox* startHidden() const { return startHidden_; }
    QCheckBox* sessionTabs() const { return sessionTabs_; }
    QComboBox* quality() const { return quality_; }
    QCheckBox* adaptShortcuts() const { return adaptShortcuts_; }
    QPushButton* showLogButton() const { return showLog_; }
    QPushButton* copyButton() const { return copy_; }
    ResultRow* sessionsError() const { return sessionsError_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void renderCore();
    void setPreferenceError(const std::optional<QString>& error);

    std::shared_ptr<Core> core_;
    QSettings* settings_;
    Options options_;
    CopyNotice* copied_;

    QCheckBox* launchAtLogin_;
    QCheckBox* startHidden_;
    QCheckBox* sessionTabs_;
    QComboBox* quality_ = nullptr;
    QCheckBox* adaptShortcuts_ = nullptr;
    ResultRow* sessionsError_ = nullptr;
    QPushButton* showLog_;
    QPushButton* copy_;
};

}  // namespace quenlaris::app
