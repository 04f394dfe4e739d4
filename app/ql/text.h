#pragma once
// The app's only ways of taking texts from the C interface.
#include <QString>
#include <optional>

#include <quenlaris.h>

namespace quenlaris::app::ql {

// Copies a returned C text and releases it with ql_string_free; null gives "".
QString take(char* text);
// Like take, but null stays absent.
std::optional<QString> takeOptional(char* text);
// The calling thread's last error (borrowed, never freed), or "error desconocido".
QString lastError();

}  // namespace quenlaris::app::ql
