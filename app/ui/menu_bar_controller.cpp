#include "app/ui/menu_bar_controller.h"

#include <QApplication>
#include <QMainWindow>
#include <QPainter>
#include <QWidget>

#include "app/ui/symbols.h"

namespace quenlaris::app {

MenuBarController::MenuBarController(QObject* parent) : QObject(parent) {}

// The icon goes first: it points at the menu.
MenuBarController::~MenuBarController() {
    delete tray_;
    tray_ = nullptr;
}

void MenuBarController::install() {
    if (tray_ != nullptr) return;
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName(QStringLiteral("menuBandeja"));
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { rellenar(menu_.get(), true); });
    rellenar(menu_.get(), true);
    tray_ = new QSystemTrayIcon(symbols::icon(QStringLiteral("display")), this);
    tray_->setProperty("symbol", QStringLiteral("display"));
    tray_->setToolTip(QStringLiteral("Quenlaris"));
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) openFromMenu();
    });
    updatePresence();
    tray_->show();
}

QIcon MenuBarController::connectedIcon() {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap picture = symbols::pixmap(QStringLiteral("display"), side);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal d = side * 0.5;
        const QRectF dot(side - d, side - d, d, d);
        painter.setPen(QPen(Qt::white, std::max(1.0, side / 16.0)));
        painter.setBrush(QColor(0xe0, 0x60, 0x10));
        painter.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.end();
        icon.addPixmap(picture);
    }
    return icon;
}

void MenuBarController::updatePresence() {
    if (tray_ == nullptr) return;
    const std::vector<MenuPeer> in = peers ? peers() : std::vector<MenuPeer>{};
    if (in.empty()) {
        tray_->setIcon(symbols::icon(QStringLiteral("display")));
        tray_->setToolTip(QStringLiteral("Quenlaris"));
    } else {
        QStringList labels;
        for (const MenuPeer& p : in) labels << p.label;
        tray_->setIcon(connectedIcon());
        tray_->setToolTip(QStringLiteral("Quenlaris — conectados ahora: ") + labels.join(QStringLiteral(", ")));
    }
    tray_->setProperty("conectados", static_cast<int>(in.size()));
}

void MenuBarController::rellenar(QMenu* menu, bool conSalir) {
    menu->clear();
    QAction* main = menu->addAction(QStringLiteral("Quenlaris (ventana principal)"));
    connect(main, &QAction::triggered, this, &MenuBarController::openFromMenu);
    // Whoever is in this machine can be put out from here, with every window closed.
    const std::vector<MenuPeer> in = peers ? peers() : std::vector<MenuPeer>{};
    if (!in.empty()) {
        menu->addSeparator();
        QAction* heading = menu->addAction(QStringLiteral("Conectados ahora"));
        heading->setEnabled(false);
        for (const MenuPeer& peer : in) {
            // A name is the caller's own text: an ampersand in it is text, not a mnemonic.
            QAction* item =
                menu->addAction(QStringLiteral("Desconectar a ") + QString(peer.label).replace(QLatin1Char('&'), QLatin1String("&&")));
            const QString print = peer.fingerprint;
            item->setData(print);
            item->setObjectName(QStringLiteral("desconectar"));
            connect(item, &QAction::triggered, this, [this, print] {
                if (disconnectPeer) disconnectPeer(print);
            });
        }
        QAction* all = menu->addAction(QStringLiteral("Desconectar a todos"));
        all->setObjectName(QStringLiteral("desconectarTodos"));
        connect(all, &QAction::triggered, this, [this] {
            if (disconnectPeer) disconnectPeer(QString());
        });
    }
    const std::vector<MenuSession> list = sessions ? sessions() : std::vector<MenuSession>{};
    if (!list.empty()) {
        menu->addSeparator();
        QAction* heading = menu->addAction(QStringLiteral("Sesiones abiertas"));
        heading->setEnabled(false);
        for (const MenuSession& s : list) {
            QString text = s.title;
            if (!s.estado.isEmpty()) text += QStringLiteral(" — ") + s.estado;
            // An ampersand in a host's name is text, not a mnemonic.
            text.replace(QLatin1Char('&'), QLatin1String("&&"));
            QAction* item = menu->addAction(text);
            item->setData(s.id.toString(QUuid::WithoutBraces));
            symbols::apply(item, QStringLiteral("display"));
            connect(item, &QAction::triggered, this, [this, item] { openSessionFromMenu(item->data()); });
        }
    }
    if (conSalir) {
        menu->addSeparator();
        QAction* quitItem = menu->addAction(QStringLiteral("Salir"));
        quitItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
        connect(quitItem, &QAction::triggered, this, &MenuBarController::quit);
    }
}

void MenuBarController::openFromMenu() {
    if (showMainWindow) showMainWindow();
}

void MenuBarController::openSessionFromMenu(const QVariant& data) {
    const QUuid id = QUuid::fromString(data.toString());
    if (id.isNull()) return;
    if (showSession) showSession(id);
}

void MenuBarController::quit() {
    if (onQuit) {
        onQuit();
    } else {
        QApplication::quit();
    }
}

void MenuBarController::hideMainWindow() {
    // The main window is a page, usually inside a tab host: closing it closes that tab only.
    for (QWidget* w : QApplication::allWidgets()) {
        if (qobject_cast<QMainWindow*>(w) != nullptr && w->objectName().startsWith(QLatin1String("main"))) w->close();
    }
}

}  // namespace quenlaris::app
