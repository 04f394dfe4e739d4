#pragma once
// The callback delegates worker tasks hold to report to the app.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ffi/include/quenlaris.h"

namespace quenlaris::ffi {

// The app's (user data, callback) pair for host events. The core never looks inside user_data.
struct QlHostDelegate {
    void* user_data = nullptr;
    QlHostCallback callback = nullptr;

    // Builds the zeroed record, lends the text cut at its first NUL, calls, wipes the copy. A
    // NULL callback drops the event.
    void emit(std::uint32_t kind, std::optional<std::string_view> text = std::nullopt, std::uint32_t code = 0,
              std::uint32_t connection = 0) const;
};

// Held by every task that may report, released when the last one ends.
using SendDelegate = std::shared_ptr<const QlHostDelegate>;

inline SendDelegate make_delegate(void* user_data, QlHostCallback callback) {
    return std::make_shared<const QlHostDelegate>(QlHostDelegate{user_data, callback});
}

}  // namespace quenlaris::ffi
