#pragma once
// Texts that cross into C: event texts lent for one call, text arguments, the caller name of an
// approval request and the remote address of a direct attempt.

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenlaris::ffi {

// A temporary NUL-terminated copy cut at the first NUL, wiped and freed when it goes.
class EventText {
public:
    explicit EventText(std::optional<std::string_view> text);
    ~EventText();
    EventText(const EventText&) = delete;
    EventText& operator=(const EventText&) = delete;
    // nullptr when there was no text.
    const char* get() const noexcept { return present_ ? buffer_.c_str() : nullptr; }

private:
    std::string buffer_;
    bool present_ = false;
};

// A text argument: nothing when NULL or not strict UTF-8 (absent).
std::optional<std::string_view> text_arg(const char* text) noexcept;

// Whether a non-NULL argument is not UTF-8 (the password setters refuse those).
bool is_malformed(const char* text) noexcept;

// The most characters of the caller name the approval event shows.
inline constexpr std::size_t kCallerMax = 64;

// "fingerprint LF caller" with the caller cleaned as any peer text (core::session_text), at most
// kCallerMax characters.
std::string approval_text(std::string_view fingerprint, std::string_view caller);

// "a.b.c.d:port", or "[v6]:port".
std::string address_text(const asio::ip::udp::endpoint& address);

}  // namespace quenlaris::ffi
