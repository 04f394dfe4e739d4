#include "app/models/secret_store.h"

#include <QEventLoop>
#include <QStringDecoder>
#include <qt6keychain/keychain.h>

namespace quenlaris::app {

std::expected<void, KeyringError> MemorySecretStore::setPassword(const QString& password, const QString& account) {
    if (failing) return std::unexpected(KeyringError{QStringLiteral("el llavero no está disponible")});
    if (password.isEmpty()) {
        items.remove(account);
    } else {
        items.insert(account, password);
    }
    return {};
}

std::expected<std::optional<QString>, KeyringError> MemorySecretStore::read(const QString& account) {
    if (failing) return std::unexpected(KeyringError{QStringLiteral("el llavero no está disponible")});
    auto it = items.constFind(account);
    if (it == items.cend()) return std::optional<QString>();
    return std::optional<QString>(*it);
}

std::expected<void, KeyringError> MemorySecretStore::remove(const QString& account) {
    if (failing) return std::unexpected(KeyringError{QStringLiteral("el llavero no está disponible")});
    items.remove(account);
    return {};
}

const QString Keychain::kService = QStringLiteral("com.quenlaris.connections");

namespace {

// Runs a job to its end; user input waits so that nothing re-enters the caller meanwhile.
void runJob(QKeychain::Job& job) {
    job.setAutoDelete(false);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

KeyringError failure(const QKeychain::Job& job) {
    return KeyringError{QStringLiteral("No se pudo usar el llavero: ") + job.errorString()};
}

}  // namespace

std::expected<void, KeyringError> Keychain::setPassword(const QString& password, const QString& account) {
    if (password.isEmpty()) return remove(account);
    // One replacing write: the Secret Service replaces an item with the same attributes, so a
    // failed write never leaves the account without its old password.
    QKeychain::WritePasswordJob job(kService);
    job.setInsecureFallback(false);
    job.setKey(account);
    job.setBinaryData(password.toUtf8());
    runJob(job);
    if (job.error() != QKeychain::NoError) return std::unexpected(failure(job));
    return {};
}

std::expected<std::optional<QString>, KeyringError> Keychain::read(const QString& account) {
    QKeychain::ReadPasswordJob job(kService);
    job.setInsecureFallback(false);
    job.setKey(account);
    runJob(job);
    if (job.error() == QKeychain::EntryNotFound) return std::optional<QString>();
    if (job.error() != QKeychain::NoError) return std::unexpected(failure(job));
    const QByteArray bytes = job.binaryData();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::optional<QString>();
    return std::optional<QString>(text);
}

std::expected<void, KeyringError> Keychain::remove(const QString& account) {
    QKeychain::DeletePasswordJob job(kService);
    job.setInsecureFallback(false);
    job.setKey(account);
    runJob(job);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
        return std::unexpected(failure(job));
    }
    return {};
}

}  // namespace quenlaris::app
