#include "app/models/address_book.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "app/ql/text.h"

namespace quenlaris::app {

AddressBook::AddressBook(std::shared_ptr<Core> core, QObject* parent) : QObject(parent), core_(std::move(core)) {}

std::optional<std::vector<Contact>> AddressBook::decode(const QByteArray& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isArray()) return std::nullopt;
    std::vector<Contact> out;
    auto optionalText = [](const QJsonValue& v, std::optional<QString>& field) {
        if (v.isUndefined() || v.isNull()) return true;
        if (!v.isString()) return false;
        field = v.toString();
        return true;
    };
    for (const QJsonValue& v : document.array()) {
        if (!v.isObject()) return std::nullopt;
        const QJsonObject o = v.toObject();
        Contact c;
        if (!o.value(QStringLiteral("alias")).isString() || !o.value(QStringLiteral("public_key")).isString()) return std::nullopt;
        c.alias = o.value(QStringLiteral("alias")).toString();
        c.publicKey = o.value(QStringLiteral("public_key")).toString();
        const QJsonValue id = o.value(QStringLiteral("device_id"));
        if (!id.isUndefined() && !id.isNull()) {
            const double d = id.toDouble(-1);
            if (!id.isDouble() || d < 0 || d > 4294967295.0 || std::floor(d) != d) return std::nullopt;
            c.deviceID = static_cast<uint32_t>(d);
        }
        if (!optionalText(o.value(QStringLiteral("last_address")), c.lastAddress)) return std::nullopt;
        if (!optionalText(o.value(QStringLiteral("notes")), c.notes)) return std::nullopt;
        out.push_back(std::move(c));
    }
    return out;
}

void AddressBook::reload() {
    std::vector<Contact> next;
    if (auto list = decode(ql::take(ql_contacts_json(core_->raw())).toUtf8())) next = std::move(*list);
    if (next == contacts_) return;
    contacts_ = std::move(next);
    emit contactsChanged();
}

}  // namespace quenlaris::app
