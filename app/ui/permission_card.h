#pragma once
// A card for a host permission that is missing (on Linux: the screen cannot be read, or input
// cannot be injected), with the remedy in place.
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "app/models/permission_state.h"

namespace quenlaris::app {

class PermissionCard : public QWidget {
    Q_OBJECT
public:
    struct Spec {
        QString title;
        QString message;
        QString actionTitle;
        Permission::SettingsPane pane;
        bool needsRestart;
    };
    static Spec screenRecording();
    static Spec accessibility();

    // What the remedy and restart buttons do; the program's defaults, replaced by tests.
    struct Actions {
        std::function<bool()> requestScreenRecording;
        std::function<void(Permission::SettingsPane)> openSettings;
        std::function<void()> restart;
        static Actions system();
    };

    PermissionCard(Spec spec, std::function<void()> onRefresh, Actions actions, QWidget* parent = nullptr);
    const Spec& spec() const { return spec_; }
    bool refreshDidntHelp() const { return refreshDidntHelp_; }

    void remedy();
    void check();

private:
    Spec spec_;
    std::function<void()> onRefresh_;
    Actions actions_;
    QPushButton* restart_;
    bool refreshDidntHelp_ = false;
};

}  // namespace quenlaris::app
