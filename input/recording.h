// A backend that records what an injector posts instead of posting it, for tests of the injector
// and of the sessions that drive one.
#pragma once

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "input/injector.h"

namespace quenlaris::input {

struct PostedText {
    std::string text;
    bool operator==(const PostedText&) const = default;
};
struct PostedResetModifiers {
    bool operator==(const PostedResetModifiers&) const = default;
};

using Posted = std::variant<PostedMove, PostedButton, PostedScroll, PostedKey, PostedText, PostedResetModifiers>;

class RecordingBackend : public Backend {
public:
    // Key codes are the evdev-based X key codes of the key map.
    std::optional<std::uint32_t> key_code(std::uint16_t usage) override;
    std::expected<void, InputError> move(const PostedMove& event) override;
    std::expected<void, InputError> button(const PostedButton& event) override;
    std::expected<void, InputError> scroll(const PostedScroll& event) override;
    std::expected<void, InputError> key(const PostedKey& event) override;
    std::expected<void, InputError> text(std::string_view utf8) override;
    void reset_modifiers() override;

    // Everything posted so far, and clears the record.
    std::vector<Posted> take();
    // From now on every posting fails with EventCreation (and records nothing).
    void set_failing(bool failing);

private:
    std::expected<void, InputError> record(Posted event);

    std::mutex mutex_;
    std::vector<Posted> posted_;
    bool failing_ = false;
};

}  // namespace quenlaris::input
