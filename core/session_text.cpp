#include "core/session_text.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "proto/id.h"
#include "proto/unicode.h"

namespace quenlaris::core::session_text {

namespace {

constexpr std::size_t kMaxNameChars = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Length in bytes of the UTF-8 sequence starting at s[i] (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

// The first `max` characters of s.
std::string_view first_chars(std::string_view s, std::size_t max) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < max; ++count) i += char_len(s, i);
    return s.substr(0, i);
}

std::optional<std::uint32_t> parse_device_id(std::string_view v) {
    if (v.empty() || v == "+" || v == "-") return std::nullopt;
    if (v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
    if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
    if (value < proto::id::kFirstId || value > proto::id::kLastId) return std::nullopt;
    return value;
}

}  // namespace

std::string client_hello_name(std::string_view name, std::optional<std::uint32_t> id) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size() && count < kMaxNameChars;) {
        std::size_t n = char_len(name, i);
        char c = name[i];
        if (!(n == 1 && (c == '\n' || c == '\r' || c == '(' || c == ')' || c == ';'))) {
            kept.append(name.substr(i, n));
            ++count;
        }
        i += n;
    }
    std::string out = "Quenlaris/0.4.4 (";
    out += trim(kept);
    if (id) {
        out += "; id=";
        out += std::to_string(*id);
    }
    out += ")";
    return out;
}

std::string caller_from_hello(std::string_view text) {
    auto open = text.find('(');
    if (open == std::string_view::npos) return {};
    std::string_view rest = text.substr(open + 1);
    auto close = rest.rfind(')');
    if (close == std::string_view::npos) return {};
    std::string_view inner = rest.substr(0, close);

    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        auto semi = inner.find(';', start);
        pieces.push_back(inner.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    std::string name(first_chars(trim(pieces.front()), kMaxNameChars));

    std::optional<std::uint32_t> id;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        std::string_view piece = trim(pieces[k]);
        if (piece.size() < 3 || !piece.starts_with("id=")) continue;
        id = parse_device_id(trim(piece.substr(3)));
        break;
    }
    if (!id) return name;
    std::string shown = proto::id::to_string(proto::id::DeviceId{*id});
    if (name.empty()) return "ID " + shown;
    return name + " (ID " + shown + ")";
}

std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = char_len(text, i);
        auto b = static_cast<unsigned char>(text[i]);
        if (n == 1 && b >= 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02X", b);  // not UTF-8
            out += buf;
        } else if (n == 1 && (b < 0x20 || b == 0x7F || b == '\\')) {
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\\': out += "\\\\"; break;
                default:
                    std::snprintf(buf, sizeof buf, "\\u{%02X}", b);
                    out += buf;
            }
        } else {
            // C1 controls and the Unicode line and paragraph separators break lines as well.
            std::uint32_t cp = 0;
            if (n == 2) cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            if (n == 3) {
                cp = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                     (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            }
            if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
                std::snprintf(buf, sizeof buf, "\\u{%X}", cp);
                out += buf;
            } else {
                out.append(text.substr(i, n));
            }
        }
        i += n;
    }
    return out;
}

bool dropped_from_peer_text(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;  // C0, DEL and C1 controls
    if (cp == 0x2028 || cp == 0x2029) return true;              // line and paragraph separators
    // Bidirectional formatting: ALM, LRM, RLM, the embeddings and overrides, the isolates.
    if (cp == 0x061c || cp == 0x200e || cp == 0x200f) return true;
    if (cp >= 0x202a && cp <= 0x202e) return true;
    if (cp >= 0x2066 && cp <= 0x2069) return true;
    return false;
}

std::string clean_peer_text(std::string_view text, std::size_t max_characters, std::size_t max_bytes) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept < max_characters) {
        auto decoded = proto::unicode::decode_at(text, pos);
        if (!decoded) {  // not UTF-8 here: the byte is dropped
            ++pos;
            continue;
        }
        pos += decoded->len;
        if (dropped_from_peer_text(decoded->cp)) continue;
        const std::size_t before = out.size();
        proto::unicode::append_utf8(out, decoded->cp);
        if (out.size() > max_bytes) {
            out.resize(before);
            break;
        }
        ++kept;
    }
    return out;
}

}  // namespace quenlaris::core::session_text
