#include "ffi/types.h"

#include <cstring>

#include "ffi/strings.h"

namespace quenlaris::ffi {

void QlHostDelegate::emit(std::uint32_t kind, std::optional<std::string_view> text, std::uint32_t code,
                          std::uint32_t connection) const {
    QlHostEvent event;
    std::memset(&event, 0, sizeof event);  // the reserved fields are zero, whatever the copy does
    EventText lent(text);
    event.kind = kind;
    event.text = lent.get();
    event.code = code;
    event.connection = connection;
    if (callback != nullptr) callback(user_data, event);
}

}  // namespace quenlaris::ffi
