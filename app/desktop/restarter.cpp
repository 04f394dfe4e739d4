#include "app/desktop/restarter.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

namespace quenlaris::app::AppRestarter {

void restart(std::function<void()> quit) {
    QTimer::singleShot(300, QCoreApplication::instance(), [quit = std::move(quit)] {
        QString program = QCoreApplication::applicationFilePath();
        // An update replaced the program file: the kernel names the old one so; the path now
        // holds the new version, which is the one to start.
        const QLatin1String replaced(" (deleted)");
        if (program.endsWith(replaced)) program.chop(replaced.size());
        const QStringList arguments{QStringLiteral("--after-pid=") + QString::number(QCoreApplication::applicationPid())};
        if (!QProcess::startDetached(program, arguments)) {
            qWarning("no se pudo arrancar de nuevo %s; esta copia sigue en marcha", qPrintable(program));
            return;
        }
        QTimer::singleShot(100, QCoreApplication::instance(), quit);
    });
}

qint64 afterPid(const QStringList& arguments) {
    for (const QString& a : arguments) {
        if (a.startsWith(QLatin1String("--after-pid="))) {
            bool ok = false;
            const qint64 pid = a.mid(12).toLongLong(&ok);
            return ok && pid > 0 ? pid : 0;
        }
    }
    return 0;
}

}  // namespace quenlaris::app::AppRestarter
