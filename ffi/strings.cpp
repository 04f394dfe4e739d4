#include "ffi/strings.h"

#include <sodium.h>

#include <cstring>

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

bool dropped_from_peer_text(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;  // C0, DEL and C1 controls
    if (cp == 0x2028 || cp == 0x2029) return true;              // line and paragraph separators
    // Bidirectional formatting: ALM, LRM, RLM, the embeddings and overrides, the isolates.
    if (cp == 0x061c || cp == 0x200e || cp == 0x200f) return true;
    if (cp >= 0x202a && cp <= 0x202e) return true;
    if (cp >= 0x2066 && cp <= 0x2069) return true;
    return false;
}

std::string clean_caller(std::string_view caller) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < caller.size() && kept < kCallerMax) {
        auto decoded = proto::unicode::decode_at(caller, pos);
        if (!decoded) {  // not UTF-8 here: the byte is dropped
            ++pos;
            continue;
        }
        pos += decoded->len;
        if (dropped_from_peer_text(decoded->cp)) continue;
        proto::unicode::append_utf8(out, decoded->cp);
        ++kept;
    }
    return out;
}

std::string approval_text(std::string_view fingerprint, std::string_view caller) {
    std::string text(fingerprint);
    text.push_back('\n');
    text += clean_caller(caller);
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
