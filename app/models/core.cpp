#include "app/models/core.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "app/ql/text.h"

namespace quenlaris::app {

std::shared_ptr<Core> Core::create(const std::optional<QString>& configDirectory) {
    std::optional<QString> logPath = ql::takeOptional(ql_log_init_file(nullptr, nullptr));
    const QByteArray directory = configDirectory ? configDirectory->toUtf8() : QByteArray();
    QlCore* raw = ql_core_new(configDirectory ? directory.constData() : nullptr);
    if (raw == nullptr) return nullptr;
    std::shared_ptr<Core> core(new Core());
    core->logPath_ = std::move(logPath);
    core->publicKey_ = ql::take(ql_core_public_key(raw));
    core->fingerprint_ = ql::take(ql_core_fingerprint(raw));
    core->deviceName_ = ql::take(ql_core_device_name(raw));
    core->osVersion_ = ql::take(ql_core_os(raw));
    core->raw_ = raw;
    return core;
}

Core::~Core() { shutdown(); }

void Core::shutdown() {
    QlCore* raw = raw_;
    raw_ = nullptr;
    if (raw != nullptr) ql_core_free(raw);
    kept_.clear();
}

std::optional<QString> Core::errorMessage(const QString& envelope) { return errorMessage(envelope.toUtf8()); }

std::optional<QString> Core::errorMessage(const QByteArray& envelope) {
    const QString unexpected = QStringLiteral("Respuesta inesperada del núcleo.");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(envelope, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return unexpected;
    const QJsonObject object = document.object();
    const QJsonValue ok = object.value(QStringLiteral("ok"));
    if (!ok.isBool()) return unexpected;
    const QJsonValue message = object.value(QStringLiteral("mensaje"));
    if (!message.isUndefined() && !message.isNull() && !message.isString()) return unexpected;
    if (ok.toBool()) return std::nullopt;
    if (message.isString()) return message.toString();
    return QStringLiteral("Error desconocido.");
}

std::optional<QString> Core::defaultRendezvousServer() {
    const QString server = ql::take(ql_rendezvous_default_server());
    if (server.isEmpty()) return std::nullopt;
    return server;
}

namespace DeviceID {

QString format(uint32_t id) {
    const QString digits = QString::asprintf("%09u", id);
    return digits.left(3) + QLatin1Char(' ') + digits.mid(3, 3) + QLatin1Char(' ') + digits.mid(6);
}

std::optional<uint32_t> parse(const QString& text) {
    QString kept;
    for (const QChar c : text) {
        if (c.isNumber()) kept.append(c);
    }
    if (kept.size() != 9) return std::nullopt;
    uint32_t value = 0;
    for (const QChar c : kept) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c.unicode() - '0');
    }
    if (value < 100000000u) return std::nullopt;
    return value;
}

}  // namespace DeviceID

}  // namespace quenlaris::app
