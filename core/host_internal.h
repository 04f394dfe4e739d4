// What the host's source files share: names, limits, the log and small helpers.
#pragma once

#include "core/host.h"

#include <algorithm>
#include <cmath>

#include "core/diag.h"
#include "core/fs.h"
#include "core/session_select.h"
#include "core/transfer.h"
#include "core/transfer_tasks.h"
#include "platform/awake.h"
#include "platform/system.h"
#include "proto/framing.h"
#include "runtime/runtime.h"

namespace quenlaris::core::host {

using Clock = std::chrono::steady_clock;
using proto::control::FsRequest;
using proto::input::InputEvent;
namespace framing = proto::framing;

inline constexpr std::size_t kOutboxCapacity = 32;
// Answers kept for a viewer that does not read them before its messages are left unread.
inline constexpr std::size_t kMaxWaitingAnswers = 64;
inline constexpr std::size_t kMaxHeldInput = 10'000;
inline constexpr std::uint32_t kKeyframeIntervalSeconds = 10;
inline constexpr std::string_view kAwakeReason = "Quenlaris: sesión remota entrante";
inline constexpr std::string_view kNoName = "Equipo sin nombre";

// Names of the viewer messages that end a session when they come out of order.
inline constexpr std::string_view kHello = "Hello";
inline constexpr std::string_view kAuthenticate = "Authenticate";
inline constexpr std::string_view kStartSession = "StartSession";
inline constexpr std::string_view kSelectDisplay = "SelectDisplay";
inline constexpr std::string_view kSetHostPrivacy = "SetHostPrivacy";
inline constexpr std::string_view kSetDisplays = "SetDisplays";
inline constexpr std::string_view kFs = "Fs";

inline std::shared_ptr<spdlog::logger> log() { return diag::logger("quenlaris_core::host"); }

inline std::unexpected<SessionError> fail(SessionError e) { return std::unexpected(std::move(e)); }

inline input::Rect rect_of(const capture::DisplayHandle& d) {
    return input::Rect{d.bounds[0], d.bounds[1], d.bounds[2], d.bounds[3]};
}

inline std::uint64_t micros_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// A served session keeps the display on and holds off the machine's idle suspend: nobody may be
// at the host to keep it busy. Only then: a host that just waits for viewers may sleep.
struct HostAwake {
    explicit HostAwake(std::string_view reason) : display(reason), machine(std::nullopt, reason) {}
    platform::system::SessionAwake display;
    platform::system::SystemAwake machine;
};

inline std::shared_ptr<void> keep_awake(const HostServices& s, std::string_view reason) {
    if (s.keep_awake) return s.keep_awake(reason);
    return std::make_shared<HostAwake>(reason);
}

inline capture::Source source_of(const HostServices& s) { return s.capture ? *s.capture : capture::Source::system(); }

// Whether a session failed on a display the capture does not know (any more).
bool unknown_display(const SessionError& error);

// The size of a message that failed only because it is too large to send, if that was the failure.
std::optional<std::uint64_t> too_large(const std::expected<void, SessionError>& sent);

// GCC 12 destroys some temporaries of a co_await full-expression twice (aggregates and lambdas
// passed by value to a coroutine): arguments of awaited calls are built as named locals first.

}  // namespace quenlaris::core::host
