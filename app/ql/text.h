#pragma once
// The app's only ways of taking texts from the C interface.
#include <QString>
#include <optional>

#include "app/ql/pending.h"

namespace quenlaris::app::ql {

// Copies a returned C text and releases it with ql_string_free; null gives "".
QString take(char* text);
// Like take, but null stays absent.
std::optional<QString> takeOptional(char* text);
// The calling thread's last error (borrowed, never freed), or "error desconocido".
QString lastError();
// Whether a C function of the interface is there to call: a declaration that the library does
// not export yet is a weak symbol whose address is null.
template <class F>
bool available(F* function) {
    return function != nullptr;
}
// The message of a missing function, in the interface's own style.
QString unavailable();

}  // namespace quenlaris::app::ql
