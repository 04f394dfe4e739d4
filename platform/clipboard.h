// The system clipboard behind a small interface.
//
// On X11 one process-wide service per display owns the connection, a hidden window and a thread:
// it serves what this process wrote (the X selection lives only as long as its owner, so it must
// outlive any session), follows other applications' changes through XFixes and reads each change
// at once, so that `poll_external_change` is a cheap look at counters with no X round trip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenlaris::platform::clipboard {

namespace content {
struct Text {
    std::string text;  // UTF-8
    bool operator==(const Text&) const = default;
};
struct Image {
    std::vector<std::uint8_t> png;
    bool operator==(const Image&) const = default;
};
struct Files {
    // Paths of copied files and folders, bytes exactly as the file system has them.
    std::vector<std::filesystem::path> paths;
    bool operator==(const Files&) const = default;
};
}  // namespace content

struct ClipboardContent : std::variant<content::Text, content::Image, content::Files> {
    using Text = content::Text;
    using Image = content::Image;
    using Files = content::Files;
    using variant::variant;
    bool operator==(const ClipboardContent&) const = default;

    // "texto de 5 caracteres", "imagen PNG de 10 bytes", "2 archivo(s) o carpeta(s)"
    std::string describe() const;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The current content: files first, then non-empty text, then a PNG image.
    virtual std::optional<ClipboardContent> read() = 0;
    // Replaces the clipboard's content; this clipboard never reports its own write as a change.
    virtual void write(const ClipboardContent& content) = 0;
    // What another application put on the clipboard since the last poll or own write, once.
    // A change offering nothing readable is consumed and answers nothing. Never blocks.
    virtual std::optional<ClipboardContent> poll_external_change() = 0;
};

// Size limits of what is read from or offered to other applications.
inline constexpr std::size_t kMaxTextBytes = 16u << 20;
inline constexpr std::size_t kMaxImageBytes = 64u << 20;
inline constexpr std::size_t kMaxFileListBytes = 4u << 20;

// A clipboard over the process-wide service of the display given (or $DISPLAY). Content present
// when it is made is never reported as a change. Without an X display: a clipboard that holds
// nothing and keeps nothing.
std::unique_ptr<Clipboard> open_clipboard(std::string_view display = {});

// A clipboard kept in memory, for tests of the sessions: `external` puts content on it as
// another application would.
class MemoryClipboard : public Clipboard {
public:
    std::optional<ClipboardContent> read() override;
    void write(const ClipboardContent& content) override;
    std::optional<ClipboardContent> poll_external_change() override;
    void external(ClipboardContent content);

private:
    std::optional<ClipboardContent> content_;
    bool changed_ = false;
};

// text/uri-list of the paths: one "file://" URI per line, CRLF-ended, path bytes percent-encoded.
std::string to_uri_list(const std::vector<std::filesystem::path>& paths);
// The local paths of a text/uri-list (or of the GNOME copied-files form, whose first line is
// "copy" or "cut"); comments and URIs of other schemes or other hosts are skipped.
std::vector<std::filesystem::path> from_uri_list(std::string_view list);

}  // namespace quenlaris::platform::clipboard
