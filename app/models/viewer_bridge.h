#pragma once
// How the core's viewer events reach a session: frames go straight from the core's thread to the
// sink of their display; every other event is decoded at once (its texts copied) and applied on
// the main thread, in order, only while its connection attempt is still the session's current one.
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <quenlaris.h>

namespace quenlaris::app {

struct SessionStats {
    double fps = 0;
    double loss = 0;
    uint32_t kbps = 0;
    double rttMilliseconds = 0;
    std::optional<uint32_t> latencyMilliseconds;
    uint64_t framesReceived = 0;
    uint64_t slicesRecovered = 0;
    uint64_t retransmits = 0;
    // Since the host was last heard from (a frame or a clock reply).
    uint32_t quietMilliseconds = 0;
    bool operator==(const SessionStats&) const = default;
};

// The largest display count 8-bit display numbers can serve; the host's number is clamped to it.
inline constexpr uint32_t kMaxDisplays = 255;

namespace viewer_event {
struct Connected { QString hostName, os; uint32_t displays; };
struct Auth {
    uint32_t outcome;
    uint32_t denial = QL_DENIAL_UNKNOWN;  // with QL_AUTH_DENIED: why, when the host said
};
struct VideoSize { uint8_t display; uint32_t width, height; };
struct Stats { SessionStats stats; };
struct HostPrivacy { bool screenBlanked, inputBlocked; };
struct FileIncoming { uint32_t id; QString name; uint64_t size; };
struct FileOutgoing { uint32_t id; QString name; uint64_t size; };
struct FileProgress { uint32_t id; uint64_t transferred, total; bool sending; };
struct FileComplete { uint32_t id; std::optional<QString> path; };
struct FileFailed { uint32_t id; QString reason; };
struct FsListing { uint32_t requestId; bool ok; QString json; };
struct FsDone { uint32_t requestId; bool ok; QString error; };
struct Disconnected { uint32_t reason; QString message; };
struct Started {};
// A host met for the first time waits for the person's word; its fingerprint.
struct ConfirmHost { QString fingerprint; };
}  // namespace viewer_event

using ViewerEvent = std::variant<viewer_event::Connected, viewer_event::Auth, viewer_event::VideoSize,
                                 viewer_event::Stats, viewer_event::HostPrivacy, viewer_event::FileIncoming,
                                 viewer_event::FileOutgoing, viewer_event::FileProgress, viewer_event::FileComplete,
                                 viewer_event::FileFailed, viewer_event::FsListing, viewer_event::FsDone,
                                 viewer_event::Disconnected, viewer_event::Started, viewer_event::ConfirmHost>;

// Decodes one non-frame event; absent for frames and unknown kinds. Copies every text.
std::optional<ViewerEvent> decodeViewerEvent(const QlViewerEvent& event);

// Receives one display's frames on the core's thread. The sample is borrowed for the call: a
// sink that keeps it takes its own reference (ql_sample_retain). Must return at once.
using SampleSink = std::function<void(uint8_t display, QlVideoSample* sample)>;

class ViewerBridge {
public:
    using Handler = std::function<void(const ViewerEvent&, int64_t generation)>;
    explicit ViewerBridge(Handler handler) : handler_(std::move(handler)) {}

    ~ViewerBridge();
    // Hands the new sink, first, what was held for the display while it had none.
    void setSampleSink(uint8_t display, const void* owner, SampleSink sink);
    // Removes the display's sink only if `owner` registered it: a later screen keeps its own.
    void clearSampleSink(uint8_t display, const void* owner);
    // On the core's thread: the sink is called outside the lock.
    void deliver(uint8_t display, QlVideoSample* sample);
    // Frames handed to a sink so far, any thread.
    uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
    // Queues the event to the main thread (one queue, so order holds).
    static void post(const std::shared_ptr<ViewerBridge>& bridge, ViewerEvent event, int64_t generation);

private:
    struct Entry {
        const void* owner;
        std::shared_ptr<const SampleSink> sink;
    };
    // While a display has no sink (its screen is not made yet), its last key frame and the
    // frames after it, up to this many, wait for one: the first picture needs no new key frame.
    static constexpr size_t kHeldBound = 16;
    std::mutex mutex_;  // guards sinks_ and held_; a sink is called under it only when replaying
    std::unordered_map<uint8_t, Entry> sinks_;
    std::unordered_map<uint8_t, std::vector<QlVideoSample*>> held_;
    std::atomic<uint64_t> delivered_{0};
    Handler handler_;
};

// The user data of one connection attempt.
struct ViewerConnectionContext {
    std::shared_ptr<ViewerBridge> bridge;
    int64_t generation;
};

extern "C" void viewerCallback(void* userData, QlViewerEvent event);

}  // namespace quenlaris::app
