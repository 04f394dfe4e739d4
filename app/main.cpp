// The desktop app: keeps this machine reachable as a host, lives in the tray when its windows
// are closed, and opens viewer sessions.
#include <QApplication>
#include <QTimer>

#include "app/desktop/activation.h"
#include "app/desktop/login_item.h"
#include "app/desktop/restarter.h"
#include "app/desktop/session_bus.h"
#include "app/desktop/single_instance.h"
#include "app/models/app_model.h"
#include "app/ui/alerts.h"
#include "app/ui/app_language.h"
#include "app/ui/approval_prompt.h"
#include "app/ui/shell.h"

using namespace quenlaris::app;

int main(int argc, char** argv) {
    // The app draws with X11; under Wayland it runs on XWayland unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    // The launch's startup id, read before Qt's X11 connection takes it out of the environment.
    QString startupId = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    if (startupId.isEmpty()) startupId = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    // Before anything reaches for the session bus; it outlives every Qt object below.
    const std::unique_ptr<OwnSessionBus> ownBus = OwnSessionBus::startIfMissing();
    if (ownBus) qInfo("sin bus de sesión: se usa uno propio (pid %d)", static_cast<int>(ownBus->pid()));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quenlaris"));
    QApplication::setDesktopFileName(QStringLiteral("quenlaris"));
    QApplication::setQuitOnLastWindowClosed(false);
    useAppLanguage();
    const QStringList arguments = QApplication::arguments().mid(1);

    // A relaunch waits for the copy it replaces, so it does not hand itself over to it.
    SingleInstance::waitForExit(AppRestarter::afterPid(arguments));
    const InstanceRequest request = InstanceRequest::fromArguments(arguments, startupId);
    SingleInstance instance;
    switch (instance.claim(request)) {
        case SingleInstance::Role::Forwarded: return 0;
        case SingleInstance::Role::Failed:
            qWarning("sin control de copia única: %s", qPrintable(instance.error()));
            break;
        case SingleInstance::Role::Primary: break;
    }

    const bool atLogin = LoginItem::launchedAtLogin(arguments);
    Shell* shell = nullptr;
    AppModelOptions options;
    options.alerts = std::make_shared<MessageBoxAlerts>([&shell]() -> QWidget* {
        return shell != nullptr ? shell->windows()->mainWindow() : nullptr;
    });
    options.approvals = ApprovalDialogPresenter::shared();
    AppModel model(std::move(options));
    Shell theShell(&model);
    shell = &theShell;
    QObject::connect(&instance, &SingleInstance::requested, &theShell, &Shell::handle);
    // Created once: a quiet check now and once a day; the person hears of an update found.
    auto* updater = new SoftwareUpdater(QDBusConnection::systemBus(), {}, &theShell);
    theShell.installUpdater(updater);
    updater->scheduleChecks();
    // Qt ends the launch feedback when it shows the first window; a start in the tray shows none.
    if (theShell.start(atLogin, LoginItem::enabled())) Activation::complete(startupId);
    qInfo("Quenlaris en marcha");

    QTimer::singleShot(0, &app, [&model, links = request.links] {
        // Links given to this launch are handled once start-up has ended.
        for (const QString& link : links) emit model.profileLinkOpened(link);
        DesktopEntry::ensureSchemeHandler();
        LoginItem::renew();
    });
    return QApplication::exec();
}
