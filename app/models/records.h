#pragma once
// How the app names a remote computer and remembers it, with the stored JSON forms.
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace quenlaris::app {

struct ConnectionTarget {
    struct ByID {
        uint32_t id;
        bool operator==(const ByID&) const = default;
    };
    struct Direct {
        QString address;
        QString key;
        bool operator==(const Direct&) const = default;
    };
    std::variant<ByID, Direct> value;

    static ConnectionTarget byID(uint32_t id) { return {ByID{id}}; }
    static ConnectionTarget direct(QString address, QString key) { return {Direct{std::move(address), std::move(key)}}; }
    bool isByID() const { return std::holds_alternative<ByID>(value); }
    const ByID* asByID() const { return std::get_if<ByID>(&value); }
    const Direct* asDirect() const { return std::get_if<Direct>(&value); }
    // Same ID, or same address text (keys not compared); a by-ID target never matches a direct one.
    bool samePeer(const ConnectionTarget& other) const;
    bool operator==(const ConnectionTarget&) const = default;
};

struct SavedConnection {
    QUuid id;
    QString alias;
    ConnectionTarget target;
    bool hasPassword = false;
    std::optional<QDateTime> lastConnected;
    std::optional<QString> group;
    std::optional<QString> lastIP;
    std::optional<QDateTime> lastIPSeen;
    bool operator==(const SavedConnection&) const = default;
};

struct RecentConnection {
    QUuid id;
    QString label;
    ConnectionTarget target;
    QDateTime at;
    bool operator==(const RecentConnection&) const = default;
};

struct BookEntry {
    QString destino;
    QString alias;
    std::optional<QString> grupo;
    std::optional<QString> clave_publica;
    bool operator==(const BookEntry&) const = default;
};

namespace records {

// UUIDs as upper-case hyphenated text; points in time as seconds since 2001-01-01 UTC.
QString uuidText(const QUuid& id);
double referenceSeconds(const QDateTime& at);
QDateTime fromReferenceSeconds(double seconds);

QJsonObject toJson(const ConnectionTarget& target);
QJsonObject toJson(const SavedConnection& entry);
QJsonObject toJson(const RecentConnection& entry);
QJsonObject toJson(const BookEntry& entry);

std::expected<ConnectionTarget, QString> targetFromJson(const QJsonValue& value);
std::expected<SavedConnection, QString> savedFromJson(const QJsonValue& value);
std::expected<RecentConnection, QString> recentFromJson(const QJsonValue& value);
std::expected<BookEntry, QString> bookEntryFromJson(const QJsonValue& value);

// Whole arrays as compact UTF-8 JSON; one element that cannot be read fails the whole array.
QByteArray encode(const std::vector<SavedConnection>& list);
QByteArray encode(const std::vector<RecentConnection>& list);
QByteArray encode(const std::vector<BookEntry>& list);
QByteArray encode(const std::vector<QString>& list);
std::expected<std::vector<SavedConnection>, QString> decodeSaved(const QByteArray& json);
std::expected<std::vector<RecentConnection>, QString> decodeRecents(const QByteArray& json);
std::expected<std::vector<BookEntry>, QString> decodeBookEntries(const QJsonValue& array);
std::expected<std::vector<BookEntry>, QString> decodeBookEntries(const QByteArray& json);
std::expected<std::vector<QString>, QString> decodeGroups(const QByteArray& json);

// "id:%09u" or "ip:" + address.
QString destino(const ConnectionTarget& target);
// The target of a book entry: "id:" with a decimal number (never falling back to "ip:"), or
// "ip:" with the rest as address and the key or "".
std::optional<ConnectionTarget> targetOf(const QString& destino, const std::optional<QString>& clavePublica);
BookEntry bookEntry(const SavedConnection& entry);

}  // namespace records
}  // namespace quenlaris::app
