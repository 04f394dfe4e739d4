#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/control.h"

namespace quenlaris::core::quality {

using proto::control::QualityPrefs;

// The viewer's choice of quality; the numbers are those of the C interface, the names those of
// the settings file.
enum class QualityPreset : std::uint8_t { Speed = 0, Balanced = 1, Quality = 2 };

std::string_view preset_name(QualityPreset preset);
std::optional<QualityPreset> preset_from_name(std::string_view name);
std::optional<QualityPreset> preset_from_number(unsigned value);

// The ceiling a viewer asks for with `preset` when the largest display it streams is
// `width` x `height` pixels (a side of 0 counts as 1). Single-precision arithmetic throughout.
QualityPrefs preset_ceiling(QualityPreset preset, std::uint32_t width, std::uint32_t height);

// How the encoder spends bits on screen content for a ceiling: the lowest quantiser it may use
// (still text is not refined without end once it is sharp) and how far it searches for motion in
// pixels (scrolls and dragged windows move 40 to 60 pixels between frames). The preset behind
// the ceiling is recognised by its bitrate against the balanced one for the display's size.
struct ScreenTuning {
    std::uint8_t qp_floor = 0;
    std::uint16_t motion_range = 0;
};
ScreenTuning screen_tuning(const QualityPrefs& ceiling, std::uint32_t width, std::uint32_t height);

enum class Reason : std::uint8_t { LatencyHigh = 0, LossHigh = 1, SenderOverrun = 2, Recovering = 3, FecOnly = 4 };

// The variant name ("LatencyHigh", ...), as the quality log line writes it.
std::string_view reason_name(Reason reason);

struct QualityDecision {
    std::uint32_t kbps = 0;
    float scale = 1.0f;
    std::uint8_t fps = 0;
    std::uint8_t fec = 0;
    Reason reason = Reason::FecOnly;
    bool kbps_changed = false;
    bool fps_changed = false;
    bool scale_changed = false;
    bool fec_changed = false;
};

// The four values of a reception report the controller reads.
struct Feedback {
    float loss = 0.0f;            // 0 .. 1
    std::uint32_t frames = 0;     // received in the interval
    std::uint32_t dropped = 0;    // lost or not shown in the interval
    std::uint32_t latency_ms = 0; // 0 when the viewer has no estimate
    // The host's own side of the interval, from its encoders (absent for a report read alone).
    // An encoder could not keep up on average: slower than the frame interval at its fastest
    // setting. It counts as an overrun, and such a report is never good enough to raise anything.
    bool encoder_overloaded = false;
    // The highest frame rate every encoder could hold with room at what its frames cost now;
    // 0 when unknown (too few frames, or no encoder).
    std::uint32_t encoder_room_fps = 0;
    // What the host itself adds to a frame's latency (its encoders' mean time per frame): a busy
    // host makes frames late without the network being at fault.
    std::uint32_t host_delay_ms = 0;

    static Feedback from(const proto::control::ViewerMsg::QualityReport& report) {
        return {report.loss, report.frames, report.dropped, report.latency_ms};
    }
};

// Turns the viewer's reception reports into bitrate, frame-rate, scale and parity decisions,
// never above the viewer's ceiling.
class QualityController {
public:
    explicit QualityController(const QualityPrefs& ceiling);

    // Lowers the current values to a new ceiling (never raises them) and forgets the overrun state.
    void set_ceiling(const QualityPrefs& ceiling);

    std::optional<QualityDecision> on_feedback(const Feedback& report);

    const QualityPrefs& ceiling() const { return ceiling_; }
    std::uint32_t kbps() const { return kbps_; }
    float scale() const { return scale_; }
    std::uint8_t fps() const { return fps_; }
    std::uint8_t fec() const { return fec_; }
    // The frame-rate cap left by an overrun and how many reports it still counts down.
    std::optional<std::uint8_t> fps_cap() const;
    std::uint32_t fps_cap_countdown() const { return cap_countdown_; }
    std::uint32_t holdoff() const { return holdoff_; }

    // Reports in a row showing room above the cap before the frame rate comes back.
    static constexpr std::uint32_t kRoomReports = 2;

private:
    QualityPrefs ceiling_;
    std::uint32_t kbps_;
    float scale_;
    std::uint8_t fps_;
    std::uint8_t fec_ = 0;
    std::uint32_t good_reports_ = 0;
    std::uint32_t holdoff_ = 0;
    std::optional<std::uint8_t> cap_;
    std::uint32_t cap_countdown_ = 0;
    // The frame rate before the overruns that set the cap, to come back to once the encoders
    // show room for it, and the reports in a row that showed room above the cap.
    std::uint8_t restore_fps_ = 0;
    std::uint32_t room_reports_ = 0;
};

}  // namespace quenlaris::core::quality
