#pragma once
// The tray icon and its menu, and the menu items that open the main window or a session.
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QUuid>
#include <functional>
#include <vector>

namespace quenlaris::app {

struct MenuSession {
    QUuid id;
    QString title;
    QString estado;
};

class MenuBarController : public QObject {
    Q_OBJECT
public:
    explicit MenuBarController(QObject* parent = nullptr);

    // Set by the main window's view each time it is shown.
    std::function<void()> showMainWindow;
    std::function<void(const QUuid&)> showSession;
    std::function<std::vector<MenuSession>()> sessions;
    // The fingerprints of the viewers admitted to this machine now, in order, and how one (or,
    // given an empty text, every one) is put out.
    std::function<QStringList()> peers;
    std::function<void(const QString&)> disconnectPeer;
    // How "Salir" ends the app (closes the sessions, frees the core, quits).
    std::function<void()> onQuit;

    // Creates the tray icon once, when the desktop has a tray.
    void install();
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* trayMenu() const { return menu_; }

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
    QMenu* menu_ = nullptr;
};

}  // namespace quenlaris::app
