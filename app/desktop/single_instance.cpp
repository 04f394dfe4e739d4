#include "app/desktop/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlaris::app {

InstanceRequest InstanceRequest::fromArguments(const QStringList& arguments, const QString& startupId) {
    InstanceRequest r;
    r.startupId = startupId;
    for (const QString& a : arguments) {
        // The raw text: a URL type would lower-case the scheme.
        if (a.startsWith(QLatin1String("quenlaris:"))) r.links.append(a);
    }
    r.show = r.links.isEmpty();
    return r;
}

QByteArray InstanceRequest::encode() const {
    QJsonObject o{{QStringLiteral("show"), show},
                  {QStringLiteral("startup_id"), startupId},
                  {QStringLiteral("links"), QJsonArray::fromStringList(links)}};
    const QByteArray body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    QByteArray frame(4, 0);
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), frame.data());
    return frame + body;
}

std::optional<InstanceRequest> InstanceRequest::decode(const QByteArray& body) {
    if (body.size() > kMaxFrame) return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(utf8.decode(body));
    if (utf8.hasError()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject o = document.object();
    const QJsonValue show = o.value(QStringLiteral("show")), id = o.value(QStringLiteral("startup_id")),
                     links = o.value(QStringLiteral("links"));
    if (!show.isBool() || !id.isString() || !links.isArray()) return std::nullopt;
    if (links.toArray().size() > kMaxLinks) return std::nullopt;
    InstanceRequest r;
    r.show = show.toBool();
    r.startupId = id.toString();
    for (const QJsonValue& l : links.toArray()) {
        if (!l.isString() || !l.toString().startsWith(QLatin1String("quenlaris:"))) return std::nullopt;
        r.links.append(l.toString());
    }
    return r;
}

SingleInstance::SingleInstance(std::optional<QString> folder, QObject* parent)
    : QObject(parent), folder_(folder.value_or(defaultFolder())) {
    socketPath_ = folder_ + QStringLiteral("/instancia");
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return runtime + QStringLiteral("/quenlaris");
    return QDir::tempPath() + QStringLiteral("/quenlaris-") + QString::number(::getuid());
}

bool SingleInstance::prepareFolder(const QString& folder, QString* error) {
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("no se pudo crear %1").arg(folder);
        return false;
    }
    struct stat st{};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 no es una carpeta").arg(folder);
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *error = QStringLiteral("%1 es de otro usuario").arg(folder);
        return false;
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        *error = QStringLiteral("no se pudo proteger %1").arg(folder);
        return false;
    }
    return true;
}

void SingleInstance::waitForExit(qint64 pid, int ms) {
    if (pid <= 0) return;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return;
        QThread::msleep(25);
    }
}

SingleInstance::Role SingleInstance::claim(const InstanceRequest& request) {
    if (!prepareFolder(folder_, &error_)) return Role::Failed;
    lock_ = std::make_unique<QLockFile>(folder_ + QStringLiteral("/instancia.lock"));
    lock_->setStaleLockTime(0);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        if (lock_->tryLock(0)) {
            // A socket left by a killed copy is removed and taken over.
            QLocalServer::removeServer(socketPath_);
            server_ = new QLocalServer(this);
            server_->setSocketOptions(QLocalServer::UserAccessOption);
            if (!server_->listen(socketPath_)) {
                error_ = server_->errorString();
                return Role::Failed;
            }
            connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
            return Role::Primary;
        }
        if (forward(request, 3000)) return Role::Forwarded;
        // The running copy may still be starting (lock taken, socket not yet listening).
        QThread::msleep(100);
    }
    error_ = QStringLiteral("la copia en marcha no contesta");
    return Role::Failed;
}

bool SingleInstance::forward(const InstanceRequest& request, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(request.encode());
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    }
    return socket.read(1) == "1";
}

void SingleInstance::serve() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        auto* buffer = new QByteArray();
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        // A client that stays silent is let go.
        connect(timer, &QTimer::timeout, socket, &QLocalSocket::abort);
        timer->start(2000);
        connect(socket, &QLocalSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer, timer] {
            buffer->append(socket->readAll());
            if (buffer->size() < 4) return;
            const quint32 length = qFromBigEndian<quint32>(buffer->constData());
            if (length > static_cast<quint32>(InstanceRequest::kMaxFrame)) {
                socket->abort();
                return;
            }
            if (buffer->size() < 4 + static_cast<qsizetype>(length)) return;
            timer->stop();
            auto request = InstanceRequest::decode(buffer->mid(4, length));
            if (!request) {
                socket->abort();
                return;
            }
            socket->write("1");
            socket->flush();
            socket->disconnectFromServer();
            emit requested(*request);
        });
    }
}

}  // namespace quenlaris::app
