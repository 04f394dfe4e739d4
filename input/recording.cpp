#include "input/recording.h"

#include "input/keymap.h"

namespace quenlaris::input {

std::optional<std::uint32_t> RecordingBackend::key_code(std::uint16_t usage) {
    auto evdev = keymap::hid_to_evdev(usage);
    if (!evdev) return std::nullopt;
    return *evdev + keymap::kEvdevXOffset;
}

std::expected<void, InputError> RecordingBackend::record(Posted event) {
    std::lock_guard lock(mutex_);
    if (failing_) return std::unexpected(InputError::EventCreation);
    posted_.push_back(std::move(event));
    return {};
}

std::expected<void, InputError> RecordingBackend::move(const PostedMove& e) { return record(e); }
std::expected<void, InputError> RecordingBackend::button(const PostedButton& e) { return record(e); }
std::expected<void, InputError> RecordingBackend::scroll(const PostedScroll& e) { return record(e); }
std::expected<void, InputError> RecordingBackend::key(const PostedKey& e) { return record(e); }
std::expected<void, InputError> RecordingBackend::text(std::string_view utf8) {
    return record(PostedText{std::string(utf8)});
}
void RecordingBackend::reset_modifiers() { (void)record(PostedResetModifiers{}); }

std::vector<Posted> RecordingBackend::take() {
    std::lock_guard lock(mutex_);
    std::vector<Posted> out;
    out.swap(posted_);
    return out;
}

void RecordingBackend::set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

}  // namespace quenlaris::input
