#pragma once
// A read-only copy of the contact list the core keeps in its settings.
#include <QObject>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/core.h"

namespace quenlaris::app {

struct Contact {
    QString alias;
    std::optional<uint32_t> deviceID;
    QString publicKey;
    std::optional<QString> lastAddress;
    std::optional<QString> notes;
    const QString& id() const { return publicKey; }
    bool operator==(const Contact&) const = default;
};

class AddressBook : public QObject {
    Q_OBJECT
public:
    explicit AddressBook(std::shared_ptr<Core> core, QObject* parent = nullptr);
    const std::vector<Contact>& contacts() const { return contacts_; }
    // Reads the list again; any failure gives the empty list.
    void reload();
    static std::optional<std::vector<Contact>> decode(const QByteArray& json);

signals:
    void contactsChanged();

private:
    std::shared_ptr<Core> core_;
    std::vector<Contact> contacts_;
};

}  // namespace quenlaris::app
