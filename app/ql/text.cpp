#include "app/ql/text.h"

namespace quenlaris::app::ql {

QString take(char* text) {
    if (text == nullptr) return QString();
    QString copy = QString::fromUtf8(text);
    ql_string_free(text);
    return copy;
}

std::optional<QString> takeOptional(char* text) {
    if (text == nullptr) return std::nullopt;
    return take(text);
}

QString lastError() {
    const char* error = ql_last_error();
    if (error == nullptr || *error == 0) return QStringLiteral("error desconocido");
    return QString::fromUtf8(error);
}

}  // namespace quenlaris::app::ql
