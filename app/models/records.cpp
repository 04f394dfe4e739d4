#include "app/models/records.h"

#include <QJsonDocument>
#include <QTimeZone>
#include <cmath>

namespace quenlaris::app::records {
namespace {

constexpr qint64 kReferenceEpoch = 978307200;  // 2001-01-01 00:00:00 UTC in Unix time

QString missing(const char* key) { return QStringLiteral("falta la clave \"%1\"").arg(QLatin1String(key)); }
QString wrongType(const char* key) { return QStringLiteral("tipo no válido en \"%1\"").arg(QLatin1String(key)); }

bool isUuidText(const QString& text) {
    if (text.size() != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-')) return false;
        } else if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                     (c >= QLatin1Char('A') && c <= QLatin1Char('F')))) {
            return false;
        }
    }
    return true;
}

std::expected<QString, QString> requiredString(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) return std::unexpected(missing(key));
    if (!v.isString()) return std::unexpected(wrongType(key));
    return v.toString();
}

std::expected<std::optional<QString>, QString> optionalString(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::optional<QString>();
    if (!v.isString()) return std::unexpected(wrongType(key));
    return std::optional<QString>(v.toString());
}

std::expected<QUuid, QString> requiredUuid(const QJsonObject& o, const char* key) {
    auto text = requiredString(o, key);
    if (!text) return std::unexpected(text.error());
    if (!isUuidText(*text)) return std::unexpected(QStringLiteral("\"%1\" no es un UUID").arg(QLatin1String(key)));
    return QUuid::fromString(*text);
}

std::expected<std::optional<QDateTime>, QString> optionalTime(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::optional<QDateTime>();
    if (!v.isDouble() || !std::isfinite(v.toDouble())) return std::unexpected(wrongType(key));
    return std::optional<QDateTime>(fromReferenceSeconds(v.toDouble()));
}

template <class T, class F>
std::expected<std::vector<T>, QString> decodeArray(const QJsonValue& value, F element) {
    if (!value.isArray()) return std::unexpected(QStringLiteral("se esperaba una lista"));
    std::vector<T> out;
    const QJsonArray array = value.toArray();
    out.reserve(static_cast<size_t>(array.size()));
    for (const QJsonValue& item : array) {
        auto read = element(item);
        if (!read) return std::unexpected(read.error());
        out.push_back(std::move(*read));
    }
    return out;
}

std::expected<QJsonValue, QString> parse(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) return std::unexpected(error.errorString());
    if (!document.isArray()) return std::unexpected(QStringLiteral("se esperaba una lista"));
    return QJsonValue(document.array());
}

template <class T>
QByteArray encodeList(const std::vector<T>& list) {
    QJsonArray array;
    for (const T& item : list) array.append(toJson(item));
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

}  // namespace


QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

double referenceSeconds(const QDateTime& at) {
    return static_cast<double>(at.toMSecsSinceEpoch()) / 1000.0 - static_cast<double>(kReferenceEpoch);
}

QDateTime fromReferenceSeconds(double seconds) {
    const double ms = std::round((seconds + static_cast<double>(kReferenceEpoch)) * 1000.0);
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::UTC);
}

QJsonObject toJson(const ConnectionTarget& target) {
    if (const auto* id = target.asByID()) {
        return QJsonObject{{QStringLiteral("byID"), QJsonObject{{QStringLiteral("_0"), static_cast<qint64>(id->id)}}}};
    }
    const auto* direct = target.asDirect();
    return QJsonObject{{QStringLiteral("direct"),
                        QJsonObject{{QStringLiteral("address"), direct->address}, {QStringLiteral("key"), direct->key}}}};
}

QJsonObject toJson(const SavedConnection& e) {
    QJsonObject o{{QStringLiteral("id"), uuidText(e.id)},
                  {QStringLiteral("alias"), e.alias},
                  {QStringLiteral("target"), toJson(e.target)},
                  {QStringLiteral("hasPassword"), e.hasPassword}};
    if (e.lastConnected) o.insert(QStringLiteral("lastConnected"), referenceSeconds(*e.lastConnected));
    if (e.group) o.insert(QStringLiteral("group"), *e.group);
    if (e.lastIP) o.insert(QStringLiteral("lastIP"), *e.lastIP);
    if (e.lastIPSeen) o.insert(QStringLiteral("lastIPSeen"), referenceSeconds(*e.lastIPSeen));
    return o;
}

QJsonObject toJson(const RecentConnection& e) {
    return QJsonObject{{QStringLiteral("id"), uuidText(e.id)},
                       {QStringLiteral("label"), e.label},
                       {QStringLiteral("target"), toJson(e.target)},
                       {QStringLiteral("at"), referenceSeconds(e.at)}};
}

QJsonObject toJson(const BookEntry& e) {
    QJsonObject o{{QStringLiteral("destino"), e.destino}, {QStringLiteral("alias"), e.alias}};
    if (e.grupo) o.insert(QStringLiteral("grupo"), *e.grupo);
    if (e.clave_publica) o.insert(QStringLiteral("clave_publica"), *e.clave_publica);
    return o;
}

std::expected<ConnectionTarget, QString> targetFromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::unexpected(wrongType("target"));
    const QJsonObject o = value.toObject();
    const bool hasID = o.contains(QStringLiteral("byID"));
    const bool hasDirect = o.contains(QStringLiteral("direct"));
    if (hasID == hasDirect) return std::unexpected(QStringLiteral("Invalid number of keys found, expected one."));
    if (hasID) {
        const QJsonValue inner = o.value(QStringLiteral("byID"));
        if (!inner.isObject()) return std::unexpected(wrongType("byID"));
        const QJsonValue n = inner.toObject().value(QStringLiteral("_0"));
        if (n.isUndefined()) return std::unexpected(missing("_0"));
        if (!n.isDouble()) return std::unexpected(wrongType("_0"));
        const double d = n.toDouble();
        if (d < 0 || d > 4294967295.0 || std::floor(d) != d) return std::unexpected(wrongType("_0"));
        return ConnectionTarget::byID(static_cast<uint32_t>(d));
    }
    const QJsonValue inner = o.value(QStringLiteral("direct"));
    if (!inner.isObject()) return std::unexpected(wrongType("direct"));
    auto address = requiredString(inner.toObject(), "address");
    if (!address) return std::unexpected(address.error());
    auto key = requiredString(inner.toObject(), "key");
    if (!key) return std::unexpected(key.error());
    return ConnectionTarget::direct(*address, *key);
}

std::expected<SavedConnection, QString> savedFromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::unexpected(QStringLiteral("se esperaba un objeto"));
    const QJsonObject o = value.toObject();
    SavedConnection e;
    auto id = requiredUuid(o, "id");
    if (!id) return std::unexpected(id.error());
    e.id = *id;
    auto alias = requiredString(o, "alias");
    if (!alias) return std::unexpected(alias.error());
    e.alias = *alias;
    if (!o.contains(QStringLiteral("target"))) return std::unexpected(missing("target"));
    auto target = targetFromJson(o.value(QStringLiteral("target")));
    if (!target) return std::unexpected(target.error());
    e.target = *target;
    const QJsonValue has = o.value(QStringLiteral("hasPassword"));
    if (has.isUndefined()) return std::unexpected(missing("hasPassword"));
    if (!has.isBool()) return std::unexpected(wrongType("hasPassword"));
    e.hasPassword = has.toBool();
    auto lastConnected = optionalTime(o, "lastConnected");
    if (!lastConnected) return std::unexpected(lastConnected.error());
    e.lastConnected = *lastConnected;
    auto group = optionalString(o, "group");
    if (!group) return std::unexpected(group.error());
    e.group = *group;
    auto lastIP = optionalString(o, "lastIP");
    if (!lastIP) return std::unexpected(lastIP.error());
    e.lastIP = *lastIP;
    auto seen = optionalTime(o, "lastIPSeen");
    if (!seen) return std::unexpected(seen.error());
    e.lastIPSeen = *seen;
    return e;
}

std::expected<RecentConnection, QString> recentFromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::unexpected(QStringLiteral("se esperaba un objeto"));
    const QJsonObject o = value.toObject();
    RecentConnection e;
    auto id = requiredUuid(o, "id");
    if (!id) return std::unexpected(id.error());
    e.id = *id;
    auto label = requiredString(o, "label");
    if (!label) return std::unexpected(label.error());
    e.label = *label;
    if (!o.contains(QStringLiteral("target"))) return std::unexpected(missing("target"));
    auto target = targetFromJson(o.value(QStringLiteral("target")));
    if (!target) return std::unexpected(target.error());
    e.target = *target;
    const QJsonValue at = o.value(QStringLiteral("at"));
    if (at.isUndefined()) return std::unexpected(missing("at"));
    if (!at.isDouble() || !std::isfinite(at.toDouble())) return std::unexpected(wrongType("at"));
    e.at = fromReferenceSeconds(at.toDouble());
    return e;
}

std::expected<BookEntry, QString> bookEntryFromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::unexpected(QStringLiteral("se esperaba un objeto"));
    const QJsonObject o = value.toObject();
    BookEntry e;
    auto destino = requiredString(o, "destino");
    if (!destino) return std::unexpected(destino.error());
    e.destino = *destino;
    auto alias = requiredString(o, "alias");
    if (!alias) return std::unexpected(alias.error());
    e.alias = *alias;
    auto grupo = optionalString(o, "grupo");
    if (!grupo) return std::unexpected(grupo.error());
    e.grupo = *grupo;
    auto clave = optionalString(o, "clave_publica");
    if (!clave) return std::unexpected(clave.error());
    e.clave_publica = *clave;
    return e;
}

QByteArray encode(const std::vector<SavedConnection>& list) { return encodeList(list); }
QByteArray encode(const std::vector<RecentConnection>& list) { return encodeList(list); }
QByteArray encode(const std::vector<BookEntry>& list) { return encodeList(list); }
QByteArray encode(const std::vector<QString>& list) {
    QJsonArray array;
    for (const QString& name : list) array.append(name);
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::expected<std::vector<SavedConnection>, QString> decodeSaved(const QByteArray& json) {
    auto value = parse(json);
    if (!value) return std::unexpected(value.error());
    return decodeArray<SavedConnection>(*value, savedFromJson);
}

std::expected<std::vector<RecentConnection>, QString> decodeRecents(const QByteArray& json) {
    auto value = parse(json);
    if (!value) return std::unexpected(value.error());
    return decodeArray<RecentConnection>(*value, recentFromJson);
}

std::expected<std::vector<BookEntry>, QString> decodeBookEntries(const QJsonValue& array) {
    return decodeArray<BookEntry>(array, bookEntryFromJson);
}

std::expected<std::vector<BookEntry>, QString> decodeBookEntries(const QByteArray& json) {
    auto value = parse(json);
    if (!value) return std::unexpected(value.error());
    return decodeBookEntries(*value);
}

std::expected<std::vector<QString>, QString> decodeGroups(const QByteArray& json) {
    auto value = parse(json);
    if (!value) return std::unexpected(value.error());
    return decodeArray<QString>(*value, [](const QJsonValue& v) -> std::expected<QString, QString> {
        if (!v.isString()) return std::unexpected(QStringLiteral("se esperaba un texto"));
        return v.toString();
    });
}

QString destino(const ConnectionTarget& target) {
    if (const auto* id = target.asByID()) return QString::asprintf("id:%09u", id->id);
    return QStringLiteral("ip:") + target.asDirect()->address;
}

std::optional<ConnectionTarget> targetOf(const QString& d, const std::optional<QString>& clavePublica) {
    if (d.startsWith(QLatin1String("id:"))) {
        QStringView rest = QStringView(d).mid(3);
        if (rest.startsWith(QLatin1Char('+'))) rest = rest.mid(1);
        if (rest.isEmpty()) return std::nullopt;
        uint64_t value = 0;
        for (const QChar c : rest) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
            value = value * 10 + static_cast<uint64_t>(c.unicode() - '0');
            if (value > 4294967295ull) return std::nullopt;
        }
        return ConnectionTarget::byID(static_cast<uint32_t>(value));
    }
    if (d.startsWith(QLatin1String("ip:"))) return ConnectionTarget::direct(d.mid(3), clavePublica.value_or(QString()));
    return std::nullopt;
}

BookEntry bookEntry(const SavedConnection& entry) {
    BookEntry b;
    b.destino = destino(entry.target);
    b.alias = entry.alias;
    b.grupo = entry.group;
    if (const auto* direct = entry.target.asDirect()) b.clave_publica = direct->key;
    return b;
}

}  // namespace quenlaris::app::records

namespace quenlaris::app {

bool ConnectionTarget::samePeer(const ConnectionTarget& other) const {
    if (const auto* a = asByID()) {
        const auto* b = other.asByID();
        return b != nullptr && a->id == b->id;
    }
    const auto* b = other.asDirect();
    return b != nullptr && asDirect()->address == b->address;
}

}  // namespace quenlaris::app
