#pragma once
// Names one display page: the session, the display, and whether it opened in a tab.
#include <QHashFunctions>
#include <QJsonObject>
#include <QUuid>
#include <cstdint>
#include <optional>

namespace quenlaris::app {

struct DisplayWindowRef {
    QUuid session;
    uint8_t display = 0;
    bool inTab = true;

    bool operator==(const DisplayWindowRef&) const = default;

    // The window manager's key for the page.
    QString key() const;
    QJsonObject toJson() const;
    // Absent when a field is missing, of the wrong type, or the display is not 0..255.
    static std::optional<DisplayWindowRef> fromJson(const QJsonObject& json);
};

size_t qHash(const DisplayWindowRef& ref, size_t seed = 0) noexcept;

}  // namespace quenlaris::app
