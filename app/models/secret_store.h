#pragma once
// Where the passwords of saved computers are kept: the desktop's keyring, or memory in tests.
#include <QHash>
#include <QString>
#include <expected>
#include <optional>

namespace quenlaris::app {

// Why the keyring could not do what was asked; the text is shown and logged as is.
struct KeyringError {
    QString message;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Replaces the account's password; an empty password only deletes.
    virtual std::expected<void, KeyringError> setPassword(const QString& password, const QString& account) = 0;
    // The stored password, nothing when none is stored, or the reason the keyring could not be read.
    virtual std::expected<std::optional<QString>, KeyringError> read(const QString& account) = 0;
    virtual std::expected<void, KeyringError> remove(const QString& account) = 0;
    // The form callers that cannot tell "none" from "unreadable" use.
    std::optional<QString> password(const QString& account) {
        auto r = read(account);
        return r ? *r : std::nullopt;
    }
};

// Passwords in memory, for the model tests; `failing` makes every operation fail.
class MemorySecretStore : public SecretStore {
public:
    std::expected<void, KeyringError> setPassword(const QString& password, const QString& account) override;
    std::expected<std::optional<QString>, KeyringError> read(const QString& account) override;
    std::expected<void, KeyringError> remove(const QString& account) override;
    QHash<QString, QString> items;
    bool failing = false;
};

// The Secret Service through QtKeychain: service "com.quenlaris.connections", one item per account.
// Never falls back to a plain-text file. Each job is waited for in a local event loop that
// leaves user input alone.
class Keychain : public SecretStore {
public:
    static const QString kService;
    std::expected<void, KeyringError> setPassword(const QString& password, const QString& account) override;
    std::expected<std::optional<QString>, KeyringError> read(const QString& account) override;
    std::expected<void, KeyringError> remove(const QString& account) override;
};

}  // namespace quenlaris::app
