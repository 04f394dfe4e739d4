#pragma once
// The tray icon and its menu, and the menu items that open the main window or a session.
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QUuid>
#include <functional>
#include <memory>
#include <vector>

namespace quenlaris::app {

struct MenuSession {
    QUuid id;
    QString title;
    QString estado;
};

// A viewer admitted to this machine: its fingerprint and how it is named.
struct MenuPeer {
    QString fingerprint;
    QString label;
};

class MenuBarController : public QObject {
    Q_OBJECT
public:
    explicit MenuBarController(QObject* parent = nullptr);
    ~MenuBarController() override;

    // Set by the main window's view each time it is shown.
    std::function<void()> showMainWindow;
    std::function<void(const QUuid&)> showSession;
    std::function<std::vector<MenuSession>()> sessions;
    // The viewers admitted to this machine now, in order, one entry per fingerprint, and how one
    // (or, given an empty fingerprint, every one) is put out.
    std::function<std::vector<MenuPeer>()> peers;
    std::function<void(const QString&)> disconnectPeer;
    // How "Salir" ends the app (closes the sessions, frees the core, quits).
    std::function<void()> onQuit;

    // Creates the tray icon once, when the desktop has a tray.
    void install();
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* trayMenu() const { return menu_.get(); }

    // The icon and tooltip say whether anyone is connected to this machine now.
    void updatePresence();
    // Empties the menu and fills it from the current sessions and connected viewers.
    void rellenar(QMenu* menu, bool conSalir);
    void openFromMenu();
    void openSessionFromMenu(const QVariant& data);
    void quit();
    // Hides every main window and leaves only the tray.
    void hideMainWindow();

    // The tray's picture while viewers are in: the display with a badge.
    static QIcon connectedIcon();

private:
    QSystemTrayIcon* tray_ = nullptr;
    // A menu has no object parent of its own (only a widget could be one): the controller frees it.
    std::unique_ptr<QMenu> menu_;
};

}  // namespace quenlaris::app
