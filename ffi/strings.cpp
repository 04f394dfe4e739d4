#include "ffi/strings.h"

#include <sodium.h>

#include <cstring>

#include "core/session_text.h"
#include "proto/unicode.h"

namespace quenlaris::ffi {

EventText::EventText(std::optional<std::string_view> text) {
    if (!text) return;
    present_ = true;
    buffer_.assign(text->substr(0, text->find('\0')));
}

EventText::~EventText() {
    if (!buffer_.empty()) sodium_memzero(buffer_.data(), buffer_.size());
}

std::optional<std::string_view> text_arg(const char* text) noexcept {
    if (text == nullptr) return std::nullopt;
    std::string_view view(text, std::strlen(text));
    if (!proto::unicode::is_valid_utf8(view)) return std::nullopt;
    return view;
}

bool is_malformed(const char* text) noexcept { return text != nullptr && !text_arg(text); }

std::string approval_text(std::string_view fingerprint, std::string_view caller) {
    std::string text(fingerprint);
    text.push_back('\n');
    text += core::session_text::clean_peer_text(caller, kCallerMax);
    return text;
}

std::string address_text(const asio::ip::udp::endpoint& address) {
    const auto ip = address.address();
    // Appended piece by piece: GCC 12 reads a chain of string `+` as overlapping copies.
    std::string text;
    if (ip.is_v6()) text += '[';
    text += ip.to_string();
    if (ip.is_v6()) text += ']';
    text += ':';
    text += std::to_string(address.port());
    return text;
}

}  // namespace quenlaris::ffi
