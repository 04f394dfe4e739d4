#include "core/quality.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlaris::core::quality {

namespace {

constexpr float kDown = 0.7f;
constexpr float kUp = 1.08f;
constexpr std::uint32_t kMinKbps = 400;
constexpr std::uint8_t kMinFps = 12;
constexpr float kMinScale = 0.4f;

// f32 -> u32 by truncation, saturating (negative and NaN 0, too large the maximum).
std::uint32_t to_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::uint8_t fps_down(std::uint8_t f) {
    float v = std::clamp(static_cast<float>(f) * kDown, 0.0f, 255.0f);
    return std::max(static_cast<std::uint8_t>(v), kMinFps);
}

std::uint8_t fps_up(std::uint8_t f) {
    float v = std::clamp(std::ceil(static_cast<float>(f) * kUp), 0.0f, 255.0f);
    return static_cast<std::uint8_t>(v);
}

float clamp_kbps_base(float v) { return std::clamp(v, 4000.0f, 24000.0f); }

}  // namespace

std::string_view preset_name(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::Speed: return "speed";
        case QualityPreset::Balanced: return "balanced";
        case QualityPreset::Quality: return "quality";
    }
    return "balanced";
}

std::optional<QualityPreset> preset_from_name(std::string_view name) {
    if (name == "speed") return QualityPreset::Speed;
    if (name == "balanced") return QualityPreset::Balanced;
    if (name == "quality") return QualityPreset::Quality;
    return std::nullopt;
}

std::optional<QualityPreset> preset_from_number(unsigned value) {
    if (value > 2) return std::nullopt;
    return static_cast<QualityPreset>(value);
}

QualityPrefs preset_ceiling(QualityPreset preset, std::uint32_t width, std::uint32_t height) {
    float w = static_cast<float>(std::max<std::uint32_t>(width, 1));
    float h = static_cast<float>(std::max<std::uint32_t>(height, 1));
    QualityPrefs prefs{};
    switch (preset) {
        case QualityPreset::Speed: {
            float scale = std::min(1.0f, 1920.0f / std::max(w, h));
            prefs.fps = 30;
            prefs.scale = scale;
            prefs.kbps = to_u32(clamp_kbps_base(w * h * scale * scale * 8000.0f / 2073600.0f) * 0.5f);
            break;
        }
        case QualityPreset::Balanced:
            prefs.fps = 60;
            prefs.scale = 1.0f;
            prefs.kbps = to_u32(clamp_kbps_base(w * h * 8000.0f / 2073600.0f));
            break;
        case QualityPreset::Quality:
            prefs.fps = 60;
            prefs.scale = 1.0f;
            prefs.kbps = to_u32(clamp_kbps_base(w * h * 8000.0f / 2073600.0f) * 1.5f);
            break;
    }
    return prefs;
}

ScreenTuning screen_tuning(const QualityPrefs& ceiling, std::uint32_t width, std::uint32_t height) {
    // Measured on a 1080p office screen (terminals, typing, a scrolled document, a dragged
    // window): without a floor x264 spends 1.4 Mbit/s refining still text at 8 Mbit/s; with one
    // between 16 and 24 the steady cost is 60 to 80 kbit/s and the pictures keep 42 to 48 dB, so
    // the floor mostly sets how sharp text is and how large key frames are. A 16-pixel search
    // misses scrolls and drags (four times the bits); 64 finds them.
    const float balanced = static_cast<float>(preset_ceiling(QualityPreset::Balanced, width, height).kbps);
    const float share = balanced > 0 ? static_cast<float>(ceiling.kbps) / balanced : 1.0f;
    ScreenTuning t;
    t.motion_range = 64;
    if (share >= 1.25f) {
        t.qp_floor = 17; // quality
    } else if (share >= 0.75f) {
        t.qp_floor = 20; // balanced
    } else {
        t.qp_floor = 23; // speed
    }
    return t;
}

std::string_view reason_name(Reason reason) {
    switch (reason) {
        case Reason::LatencyHigh: return "LatencyHigh";
        case Reason::LossHigh: return "LossHigh";
        case Reason::SenderOverrun: return "SenderOverrun";
        case Reason::Recovering: return "Recovering";
        case Reason::FecOnly: return "FecOnly";
    }
    return "FecOnly";
}

QualityController::QualityController(const QualityPrefs& ceiling)
    : ceiling_(ceiling), kbps_(ceiling.kbps), fps_(ceiling.fps) {
    // The floor of 0.4 must not lift the start above a smaller ceiling (a very large display under
    // the speed preset asks for less); a scale that is not a number means native size.
    if (std::isnan(ceiling.scale)) {
        scale_ = 1.0f;
    } else {
        scale_ = std::min(std::clamp(ceiling.scale, kMinScale, 1.0f), ceiling.scale);
    }
}

void QualityController::set_ceiling(const QualityPrefs& ceiling) {
    ceiling_ = ceiling;
    kbps_ = std::min(kbps_, ceiling.kbps);
    fps_ = std::min(fps_, ceiling.fps);
    if (!std::isnan(ceiling.scale)) scale_ = std::min(scale_, ceiling.scale);
    cap_.reset();
    cap_countdown_ = 0;
    restore_fps_ = 0;
    room_reports_ = 0;
    holdoff_ = 0;
}

std::optional<std::uint8_t> QualityController::fps_cap() const { return cap_; }

std::optional<QualityDecision> QualityController::on_feedback(const Feedback& report) {
    const float loss = report.loss;
    const std::uint32_t kbps_before = kbps_;
    const std::uint8_t fps_before = fps_;
    const float scale_before = scale_;
    const std::uint8_t fec_before = fec_;

    // Parity with hysteresis: it starts at 0.5 % loss and stops only below 0.1 %.
    std::uint8_t fec_next;
    if (fec_ == 0) {
        fec_next = loss >= 0.005f ? 4 : 0;
    } else if (loss < 0.001f) {
        fec_next = 0;
    } else if (loss < 0.02f) {
        fec_next = 4;
    } else {
        fec_next = 2;
    }

    bool cap_in_force = false;
    if (cap_) {
        cap_in_force = cap_countdown_ >= 2;
        cap_countdown_ = cap_countdown_ > 0 ? cap_countdown_ - 1 : 0;
        if (!cap_in_force) {
            cap_.reset();
            cap_countdown_ = 0;
            restore_fps_ = 0;
            room_reports_ = 0;
        }
    }

    // Latency is the network's only beyond what the host itself spent on the frame: a busy host
    // is helped by a lower frame rate or a faster encoder, not by fewer bits.
    const std::uint32_t latency =
        report.latency_ms > report.host_delay_ms ? report.latency_ms - report.host_delay_ms : 0;
    const bool bad = loss >= 0.05f || latency >= 151;
    const bool good = loss < 0.001f && latency <= 60 && report.dropped == 0 && !report.encoder_overloaded;
    enum class Step { Degrade, Overrun, Recovery } step;
    if (holdoff_ > 0) {
        --holdoff_;
        step = bad ? Step::Degrade : Step::Recovery;
    } else {
        // Only what the viewer could not show in bulk, or an encoder that cannot keep up on
        // average, is an overrun: a few frames dropped now and then are jitter of a busy
        // machine, which a lower frame rate would not cure.
        const bool overrun = (report.frames >= 8 && report.dropped > report.frames / 4) || report.encoder_overloaded;
        step = bad ? Step::Degrade : overrun ? Step::Overrun : Step::Recovery;
    }

    Reason reason{};
    switch (step) {
        case Step::Degrade:
            reason = loss >= 0.05f ? Reason::LossHigh : Reason::LatencyHigh;
            good_reports_ = 0;
            room_reports_ = 0;
            if (kbps_ > kMinKbps) {
                kbps_ = std::max(to_u32(static_cast<float>(kbps_) * kDown), kMinKbps);
            } else if (fps_ > kMinFps) {
                fps_ = fps_down(fps_);
            } else if (scale_ > kMinScale) {
                scale_ = std::max(scale_ * kDown, kMinScale);
            }
            break;
        case Step::Overrun:
            reason = Reason::SenderOverrun;
            good_reports_ = 0;
            room_reports_ = 0;
            holdoff_ = 1;
            if (restore_fps_ == 0) restore_fps_ = fps_;
            if (fps_ > kMinFps) {
                fps_ = fps_down(fps_);
            } else if (scale_ > kMinScale) {
                scale_ = std::max(scale_ * kDown, kMinScale);
            }
            cap_ = fps_;
            cap_countdown_ = 120;
            break;
        case Step::Recovery: {
            // The encoders have room above the cap again: the frame rate goes back at once (no
            // key frame where the encoder follows a new rate) instead of waiting out the cap.
            const bool room = cap_in_force && restore_fps_ > *cap_ && good && report.encoder_room_fps > *cap_;
            room_reports_ = room ? room_reports_ + 1 : 0;
            if (room && room_reports_ >= kRoomReports) {
                room_reports_ = 0;
                good_reports_ = 0;
                reason = Reason::Recovering;
                const auto target = static_cast<std::uint8_t>(std::min<std::uint32_t>(
                    {restore_fps_, ceiling_.fps, report.encoder_room_fps}));
                fps_ = std::max(fps_, target);
                if (target >= restore_fps_) {
                    cap_.reset();
                    cap_countdown_ = 0;
                    restore_fps_ = 0;
                } else {
                    cap_ = std::max(*cap_, target);
                }
                break;
            }
            if (good) ++good_reports_;
            else good_reports_ = 0;
            if (!good || good_reports_ <= 2) {
                // Parity only: nothing else has moved, so the decision below reports just the
                // parity change (or none).
                reason = Reason::FecOnly;
                break;
            }
            good_reports_ = 0;
            reason = Reason::Recovering;
            std::uint8_t limit = ceiling_.fps;
            if (cap_in_force && cap_) limit = std::min(limit, *cap_);
            if (scale_ < ceiling_.scale) {
                scale_ = std::min(scale_ * kUp, ceiling_.scale);
            } else if (fps_ < limit) {
                fps_ = std::min(fps_up(fps_), limit);
            } else if (kbps_ < ceiling_.kbps) {
                kbps_ = std::min(to_u32(static_cast<float>(kbps_) * kUp), ceiling_.kbps);
            }
            break;
        }
    }

    fec_ = fec_next;
    QualityDecision d;
    d.kbps = kbps_;
    d.scale = scale_;
    d.fps = fps_;
    d.fec = fec_;
    d.reason = reason;
    d.kbps_changed = kbps_ != kbps_before;
    d.fps_changed = fps_ != fps_before;
    d.scale_changed = std::fabs(scale_before - scale_) > 0.001f;
    d.fec_changed = fec_ != fec_before;
    if (!d.kbps_changed && !d.fps_changed && !d.scale_changed && !d.fec_changed) return std::nullopt;
    return d;
}

}  // namespace quenlaris::core::quality
