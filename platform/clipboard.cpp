#include "platform/clipboard.h"

#include <cctype>

#include <fmt/format.h>

namespace quenlaris::platform::clipboard {

std::string ClipboardContent::describe() const {
    if (auto* t = std::get_if<Text>(this)) {
        std::size_t chars = 0;
        for (unsigned char c : t->text) chars += (c & 0xC0) != 0x80;
        return fmt::format("texto de {} caracteres", chars);
    }
    if (auto* i = std::get_if<Image>(this)) return fmt::format("imagen PNG de {} bytes", i->png.size());
    return fmt::format("{} archivo(s) o carpeta(s)", std::get<Files>(*this).paths.size());
}

std::optional<ClipboardContent> MemoryClipboard::read() { return content_; }

void MemoryClipboard::write(const ClipboardContent& content) {
    content_ = content;
    changed_ = false;
}

std::optional<ClipboardContent> MemoryClipboard::poll_external_change() {
    if (!changed_) return std::nullopt;
    changed_ = false;
    return content_;
}

void MemoryClipboard::external(ClipboardContent content) {
    content_ = std::move(content);
    changed_ = true;
}

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The local path of one URI, bytes percent-decoded; none for other schemes, other hosts or a
// malformed escape.
std::optional<std::filesystem::path> file_uri_path(std::string_view uri) {
    constexpr std::string_view scheme = "file:";
    if (uri.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return std::nullopt;
    }
    std::string_view rest = uri.substr(scheme.size());
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            if (i + 2 >= rest.size()) return std::nullopt;
            const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            bytes.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            bytes.push_back(rest[i]);
        }
    }
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(std::move(bytes));
}

}  // namespace

std::string to_uri_list(const std::vector<std::filesystem::path>& paths) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& p : paths) {
        const std::string& bytes = p.native();
        if (bytes.empty() || bytes.front() != '/') continue;  // only absolute paths have a file URI
        out += "file://";
        for (unsigned char c : bytes) {
            if (unreserved(c)) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
        }
        out += "\r\n";
    }
    return out;
}

std::vector<std::filesystem::path> from_uri_list(std::string_view list) {
    std::vector<std::filesystem::path> out;
    bool first = true;
    while (!list.empty()) {
        auto end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool was_first = first;
        first = false;
        if (line.empty() || line.front() == '#') continue;
        if (was_first && (line == "copy" || line == "cut")) continue;  // GNOME copied-files form
        if (auto p = file_uri_path(line)) out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace quenlaris::platform::clipboard
