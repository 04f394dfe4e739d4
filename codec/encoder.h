#pragma once
// Real-time H.264/HEVC encoding of captured NV12 frames with FFmpeg's libavcodec.
//
// Backend: VAAPI (h264_vaapi / hevc_vaapi) when a render device works, else libx264 / libx265.
// The encoder runs on its own thread ("ql-encode") behind a one-frame mailbox: `encode_at` never
// waits for the codec; a frame arriving while another is still waiting replaces it (the newest
// wins) and a replaced frame that forced a key frame passes the force on to its successor.
// A hardware encoder is tried with one frame before it is used; any failure of it, then or
// later, moves the stream to software (logged once per process). Software encoders step their
// speed down when frames take too long (see `SpeedGovernor`) and report what they went through
// (`take_load`) so the frame rate comes down when even the fastest speed cannot keep up.
// Output: length-prefixed NAL units (4-byte big-endian lengths) with the decoder configuration
// record (avcC / hvcC) attached only to the first frame and whenever the record changes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/frame.h"
#include "codec/error.h"
#include "codec/speed.h"

namespace quenlaris::codec {

// Whether a hardware encoder is used. The hardware-only rule of a machine that always has one
// cannot hold on every Linux host: `Prefer` falls back to software, `Require` fails with
// NoHardwareEncoder instead.
enum class HardwarePolicy : std::uint8_t { Prefer, Require, Never };

struct EncoderConfig {
    std::uint32_t width = 0;             // non-zero and even
    std::uint32_t height = 0;            // non-zero and even
    std::uint32_t kbps = 8000;           // average bitrate, 1 kbit = 1000 bits
    std::uint32_t fps = 60;              // 0 is taken as 1, above 240 as 240
    std::uint32_t keyframe_interval = 10; // seconds; 0 is taken as 1
    VideoCodec codec = VideoCodec::H264; // H264 or H265
    HardwarePolicy hardware = HardwarePolicy::Prefer;
    std::uint32_t threads = 0;           // software encoders: 0 chooses (up to 4)
    // Software speed: where it starts (absent: what this process learnt for the workload) and
    // whether it follows what the machine does.
    std::optional<Speed> speed;
    bool adapt_speed = true;
    // Screen content: the lowest quantiser the encoder may use (0: none), so that still text is
    // not refined without end, and how far motion is searched in pixels (0: the speed's own).
    std::uint8_t qp_floor = 0;
    std::uint16_t motion_range = 0;
};

struct EncodedFrame {
    std::vector<std::uint8_t> data;                           // length-prefixed NAL units
    std::optional<std::vector<std::uint8_t>> parameter_sets; // avcC / hvcC, only when changed
    std::uint64_t pts_us = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size; // always empty: the configured size holds
    bool key = false;
};

// Rate-control values in force, as handed to the codec.
struct RateControl {
    std::int64_t average_bits_per_second = 0; // kbps x 1000, kbps at least 100
    std::int64_t max_bits_per_second = 0;     // twice the average: a one-second window...
    std::int64_t buffer_bits = 0;             // ...of the same size
    std::int64_t limit_bytes_per_second() const { return max_bits_per_second / 8; }
};

class Encoder {
public:
    // Called on the encoder's thread, once per frame, in submission order. It must not own the
    // Encoder (the last reference dropped on the encoder's own thread could not join it).
    using FrameCallback = std::function<void(EncodedFrame)>;

    static std::expected<std::shared_ptr<Encoder>, CodecError> create(const EncoderConfig& config,
                                                                      FrameCallback callback);

    // Any thread, any time; takes effect from the next frame encoded.
    std::expected<void, CodecError> set_bitrate(std::uint32_t kbps);

    // Whether the encoder follows a new frame rate without reopening (libx264 does; the others
    // would need a new session, which starts with a key frame).
    bool follows_frame_rate() const;
    // Frames now come at `fps` (clamped like the configuration's) instead of the rate the
    // encoder was opened with: the speed governor and `take_load` judge frames against the new
    // interval, and the rate handed to the codec, which budgets each frame at the bitrate
    // divided by the rate it was opened with, is scaled so the bits per second hold. No key
    // frame. Any thread; fails with Property("ExpectedFrameRate") when `follows_frame_rate` is false.
    std::expected<void, CodecError> set_frame_rate(std::uint32_t fps);

    // Queues one frame (exactly the configured size) for encoding; never blocks on the codec.
    // The encoder keeps its own reference to the buffer until it has consumed it.
    std::expected<void, CodecError> encode_at(const std::shared_ptr<const capture::PixelBuffer>& frame,
                                              std::uint64_t pts_us, bool force_key);

    const EncoderConfig& config() const;
    VideoCodec codec() const { return config().codec; }
    // The libavcodec encoder in use ("libx264", "h264_vaapi", ...).
    std::string backend() const;
    bool hardware() const;
    RateControl rate_control() const;
    // The software speed in force (hardware encoders report VeryFast).
    Speed speed() const;
    // What the encoder went through since the last call (or since it was created).
    EncoderLoad take_load();

    // Encodes the frame still waiting, flushes the codec through the callback, joins the thread.
    // No callback runs after the destructor returns.
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    struct Impl;
    explicit Encoder(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

// The rate-control values for a bitrate request (the encoder applies these).
RateControl rate_control_for(std::uint32_t kbps);

// Why the key frames of this process's encoders were made, in totals since the process started:
// a diagnostic for seeing what key frames cost a stream (the benchmarks print it).
struct KeyFrameTally {
    std::uint64_t opened = 0;       // the first frame of a new encoder
    std::uint64_t speed_change = 0; // the first after reopening at another software speed
    std::uint64_t rate_change = 0;  // the first after reopening for a bitrate (codecs that cannot change it live)
    std::uint64_t fallback = 0;     // the first after a hardware failure moved the stream to software
    std::uint64_t forced = 0;       // asked for with the frame
    std::uint64_t periodic = 0;     // the codec's own: the key-frame interval ran out
};
KeyFrameTally key_frame_tally();

namespace detail {
// Tests stand a software codec in for the hardware one (there is no GPU to test with): `name`
// is opened like the hardware encoder but fed system-memory frames, with the private options
// `options` ("key=value:key=value"); `fail_open` makes opening fail. Absent: the real device.
// Also forgets that hardware failed earlier in this process.
struct FakeHardware {
    std::string name = "libx264";
    std::string options;
    bool fail_open = false;
    std::shared_ptr<std::atomic<int>> attempts; // counts the opens tried, when set
    std::chrono::microseconds slow_by{0};       // added to every frame's encoding: a device that cannot keep up
};
void set_fake_hardware(std::optional<FakeHardware> fake);
// Tests fix how long every software frame takes from the next frame on (the encoder waits out
// the rest; 0: the real time), so that speed and frame-rate choices follow the test and not how
// busy the machine is, and forget the speeds this process settled on.
void set_software_encode_time(std::chrono::microseconds each);
}  // namespace detail

}  // namespace quenlaris::codec
