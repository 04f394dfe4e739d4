#pragma once
// Texts that cross between the two ends of a session: the client name a viewer greets with, the
// caller a host reads back from it, and the safe form of any peer text written to the log.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quenlaris::core::session_text {

// "Quenlaris/0.4.4 (<name>[; id=<decimal>])": line breaks, parentheses and semicolons are dropped
// from the name, at most 64 characters are kept, and the result is trimmed.
std::string client_hello_name(std::string_view name, std::optional<std::uint32_t> id);

// The caller shown in an approval prompt: "name (ID ddd ddd ddd)", "ID ddd ddd ddd", the name
// alone, or empty when the text has no parenthesised part. Self-declared by the peer.
std::string caller_from_hello(std::string_view text);

// What a peer's text loses before it is shown: C0 and C1 controls, U+2028, U+2029 and the
// bidirectional formatting characters, which could break or reorder the text around it.
bool dropped_from_peer_text(char32_t cp);

// A screen's worth: the most of a peer's message (an account server's, say) shown to the person.
inline constexpr std::size_t kPeerMessageMax = 400;

// A peer's text as it is shown: what dropped_from_peer_text names and bytes that are not UTF-8
// dropped, then at most `max_characters` characters and `max_bytes` bytes kept, whole characters
// only.
std::string clean_peer_text(std::string_view text, std::size_t max_characters,
                            std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Peer text made safe for one log line: control characters (line breaks included), backslashes
// and bytes that are not UTF-8 are written as escapes, so a peer cannot forge or split lines.
std::string escape_for_log(std::string_view text);

}  // namespace quenlaris::core::session_text
