#include "app/ui/session/display_ref.h"

#include <QJsonValue>

namespace quenlaris::app {

QString DisplayWindowRef::key() const {
    return QStringLiteral("pantalla:%1:%2:%3")
        .arg(session.toString(QUuid::WithoutBraces))
        .arg(display)
        .arg(inTab ? QStringLiteral("pestana") : QStringLiteral("ventana"));
}

QJsonObject DisplayWindowRef::toJson() const {
    return QJsonObject{{QStringLiteral("session"), session.toString(QUuid::WithoutBraces)},
                       {QStringLiteral("display"), static_cast<int>(display)},
                       {QStringLiteral("inTab"), inTab}};
}

std::optional<DisplayWindowRef> DisplayWindowRef::fromJson(const QJsonObject& json) {
    const QJsonValue session = json.value(QStringLiteral("session"));
    const QJsonValue display = json.value(QStringLiteral("display"));
    const QJsonValue inTab = json.value(QStringLiteral("inTab"));
    if (!session.isString() || !display.isDouble() || !inTab.isBool()) return std::nullopt;
    const QUuid id(session.toString());
    const double d = display.toDouble();
    if (id.isNull() || d < 0 || d > 255 || d != static_cast<double>(static_cast<int>(d))) return std::nullopt;
    return DisplayWindowRef{id, static_cast<uint8_t>(d), inTab.toBool()};
}

size_t qHash(const DisplayWindowRef& ref, size_t seed) noexcept {
    return qHashMulti(seed, ref.session, ref.display, ref.inTab);
}

}  // namespace quenlaris::app
