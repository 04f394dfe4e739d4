#pragma once
// Texts that cross between the two ends of a session: the client name a viewer greets with, the
// caller a host reads back from it, and the safe form of any peer text written to the log.

#include <cstdint>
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

// Peer text made safe for one log line: control characters (line breaks included), backslashes
// and bytes that are not UTF-8 are written as escapes, so a peer cannot forge or split lines.
std::string escape_for_log(std::string_view text);

}  // namespace quenlaris::core::session_text
