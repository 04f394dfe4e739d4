// A small program that relaunches itself the way the app does, for the desktop test: the first
// copy claims the single-instance socket and restarts; the new copy waits for it to end, claims
// the socket and writes its pid.
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include "app/desktop/restarter.h"
#include "app/desktop/single_instance.h"

using namespace quenlaris::app;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString folder = qEnvironmentVariable("QUENLARIS_PRUEBA_DIR");
    const QStringList arguments = app.arguments().mid(1);
    const qint64 after = AppRestarter::afterPid(arguments);
    SingleInstance::waitForExit(after);
    SingleInstance instance(folder);
    const auto role = instance.claim(InstanceRequest::fromArguments(arguments));
    if (role == SingleInstance::Role::Forwarded) {
        fputs("reenviado\n", stderr);
        return 0;
    }
    if (role != SingleInstance::Role::Primary || arguments.contains("--solo-reenviar")) return 3;
    if (after == 0) {
        fputs("primera\n", stderr);
        AppRestarter::restart([] { QCoreApplication::quit(); });
    } else {
        QFile f(folder + "/nueva");
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::number(QCoreApplication::applicationPid()));
    }
    return QCoreApplication::exec();
}
