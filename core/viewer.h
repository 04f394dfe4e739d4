#pragma once
// The viewer side of one remote session: greets the host, authenticates, starts the session and
// then serves, one at a time and in a fixed priority order, the host's messages, the app's input
// and commands, incoming file streams, the video channel and the session's timers, reporting
// everything to the app side as events until the session ends.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clipboard_files.h"
#include "core/quality.h"
#include "core/session_error.h"
#include "core/viewer_input.h"
#include "platform/clipboard.h"
#include "proto/control.h"
#include "runtime/channel.h"
#include "transport/link.h"

namespace quenlaris::core::viewer {

using proto::control::AuthOutcome;
using proto::control::DisconnectReason;
using proto::control::DisplayInfo;
using proto::control::SessionMode;
using proto::control::VideoCodec;
using quality::QualityPreset;
using session_error::SessionError;
using transport::link::LinkStats;
using Bytes = std::vector<std::uint8_t>;

// Capacities of the three queues between a session and its app side.
inline constexpr std::size_t kEventQueue = 8;
inline constexpr std::size_t kInputQueue = 128;
inline constexpr std::size_t kCommandQueue = 16;

// What a viewer session is started with.
struct ViewerConfig {
    std::string client_name = "Quenlaris/0.4.4";
    std::optional<std::string> password;
    // Exchange Control and Command where this viewer and the host differ in shortcut key.
    bool adapt_shortcuts = true;
    SessionMode mode = SessionMode::Control;
    VideoCodec codec = VideoCodec::H264;
    QualityPreset quality = QualityPreset::Balanced;
    std::uint8_t display = 0;  // streamed first
    // After the host's greeting, wait for the app's ConfirmHost before anything of the password
    // leaves: a host met for the first time is shown to the person first.
    bool confirm_host = false;
};

namespace events {
struct Connected {
    std::string host_name;
    std::string host_os;
    std::vector<DisplayInfo> displays;
};
struct Auth {
    AuthOutcome outcome;  // as received; TooManyAttempts carries its wait
    // With Denied: why, when the host said (older hosts do not).
    std::optional<proto::control::DenialCause> denial;
};
struct Started {
    std::uint8_t stream = 0;
    SessionMode mode = SessionMode::Control;
};
struct StreamFormat {
    std::uint8_t stream = 0;
    VideoCodec codec = VideoCodec::H264;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes parameter_sets;
};
struct Frame {
    Bytes data;
    std::optional<std::uint32_t> latency_ms;
    bool key = false;
    std::uint8_t stream = 0;
    std::uint32_t host_timestamp = 0;  // the host's session clock (µs, wrapping), as it travelled
    std::uint64_t queued_us = 0;       // steady clock (CLOCK_MONOTONIC, µs) when it entered the queue
};
struct Stats {
    std::optional<std::uint32_t> latency_ms;
    LinkStats link;
    std::uint32_t rtt_us = 0;  // from the clock probes
    float loss = 0;            // see `window_loss`
    float fps = 0;
    std::uint32_t kbps = 0;
    // Data slices asked again so far: this end never resends, so the link's own resend count
    // stays 0 here.
    std::uint64_t retransmits = 0;
    // Since the host was last heard from (a frame or a clock reply): a link that has gone quiet
    // shows long before its idle time-out ends it.
    std::uint32_t quiet_ms = 0;
};
struct HostPrivacy {
    bool blank = false;
    bool block = false;
};
struct FileIncoming {
    std::string name;
    std::uint32_t id = 0;
    std::uint64_t size = 0;
};
struct FileProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint32_t id = 0;
    bool sending = false;
};
struct FileComplete {
    std::optional<std::string> path;
    std::uint32_t id = 0;
};
struct FileFailed {
    std::string reason;
    std::uint32_t id = 0;
};
struct FsListing {
    std::uint32_t id = 0;
    std::expected<proto::control::FsListing, std::string> listing;  // or the error's text
};
struct FsDone {
    std::uint32_t id = 0;
    std::optional<std::string> error;
};
struct Disconnected {
    DisconnectReason reason = DisconnectReason::UserClosed;
};
struct FileOutgoing {
    std::string name;
    std::uint32_t id = 0;
    std::uint64_t size = 0;
};
// The host greeted and the session waits for ConfirmHost (see ViewerConfig::confirm_host).
struct ConfirmHost {};
}  // namespace events

// What a session tells its app side; one value per event on the event queue.
struct ViewerEvent
    : std::variant<events::Connected, events::Auth, events::Started, events::StreamFormat, events::Frame,
                   events::Stats, events::HostPrivacy, events::FileIncoming, events::FileProgress,
                   events::FileComplete, events::FileFailed, events::FsListing, events::FsDone,
                   events::Disconnected, events::FileOutgoing, events::ConfirmHost> {
    using Connected = events::Connected;
    using Auth = events::Auth;
    using Started = events::Started;
    using StreamFormat = events::StreamFormat;
    using Frame = events::Frame;
    using Stats = events::Stats;
    using HostPrivacy = events::HostPrivacy;
    using FileIncoming = events::FileIncoming;
    using FileProgress = events::FileProgress;
    using FileComplete = events::FileComplete;
    using FileFailed = events::FileFailed;
    using FsListing = events::FsListing;
    using FsDone = events::FsDone;
    using Disconnected = events::Disconnected;
    using FileOutgoing = events::FileOutgoing;
    using ConfirmHost = events::ConfirmHost;
    using variant::variant;
};

namespace commands {
struct SelectDisplay {
    std::uint8_t display = 0;
};
struct SetDisplays {
    std::vector<std::uint8_t> displays;
};
struct SetInputTarget {
    std::uint8_t display = 0;
};
struct SetHostPrivacy {
    bool blank = false;
    bool block = false;
};
struct RequestKeyframes {};
struct SetQuality {
    QualityPreset preset = QualityPreset::Balanced;
};
struct SendFile {
    std::uint32_t id = 0;
    std::filesystem::path path;
};
struct FsList {
    std::uint32_t id = 0;
    std::string path;
};
struct FsMkdir {
    std::uint32_t id = 0;
    std::string parent;
    std::string name;
};
struct FsDelete {
    std::uint32_t id = 0;
    std::string path;
};
struct FsRename {
    std::uint32_t id = 0;
    std::string path;
    std::string new_name;
};
struct FsDownload {
    std::uint32_t id = 0;
    std::string remote;
    std::filesystem::path folder;
};
struct FsUpload {
    std::uint32_t id = 0;
    std::filesystem::path local;
    std::string remote_folder;
};
struct DropFiles {
    std::vector<std::filesystem::path> paths;
    float x = 0;  // normalised as in pointer events
    float y = 0;
};
struct SetVideoPaused {
    bool paused = false;
};
// The person's answer about the host the session waits on: trust goes on to authenticate, no
// trust ends the session as closed by this side. Ignored at any other time.
struct ConfirmHost {
    bool trust = false;
};
}  // namespace commands

// What the app side asks of a running session.
struct ViewerCommand
    : std::variant<commands::SelectDisplay, commands::SetDisplays, commands::SetInputTarget,
                   commands::SetHostPrivacy, commands::RequestKeyframes, commands::SetQuality, commands::SendFile,
                   commands::FsList, commands::FsMkdir, commands::FsDelete, commands::FsRename,
                   commands::FsDownload, commands::FsUpload, commands::DropFiles, commands::SetVideoPaused,
                   commands::ConfirmHost> {
    using SelectDisplay = commands::SelectDisplay;
    using SetDisplays = commands::SetDisplays;
    using SetInputTarget = commands::SetInputTarget;
    using SetHostPrivacy = commands::SetHostPrivacy;
    using RequestKeyframes = commands::RequestKeyframes;
    using SetQuality = commands::SetQuality;
    using SendFile = commands::SendFile;
    using FsList = commands::FsList;
    using FsMkdir = commands::FsMkdir;
    using FsDelete = commands::FsDelete;
    using FsRename = commands::FsRename;
    using FsDownload = commands::FsDownload;
    using FsUpload = commands::FsUpload;
    using DropFiles = commands::DropFiles;
    using SetVideoPaused = commands::SetVideoPaused;
    using ConfirmHost = commands::ConfirmHost;
    using variant::variant;
};

// Why this process's viewer sessions asked for key frames, in totals since the process started:
// a diagnostic the benchmarks print. Requests held back by the per-stream limit count apart.
struct KeyRequestTally {
    std::uint64_t new_format = 0; // a format came after the key frame that needed it
    std::uint64_t not_shown = 0;  // the app could not take a frame
    std::uint64_t gap = 0;        // a frame came after a missing one
    std::uint64_t lost = 0;       // the link gave up on a frame
    std::uint64_t waiting = 0;    // asked again while still waiting, at a report
    std::uint64_t held_back = 0;  // not sent: one was asked for the stream just before
};
KeyRequestTally key_request_tally();

// Why a file command is refused before the host has started the session.
inline constexpr std::string_view kNotStartedText = "la sesión aún no ha empezado";

// Periods and limits of a session; tests shorten them.
struct ViewerTimings {
    std::chrono::milliseconds probe{250};              // clock probes
    std::chrono::milliseconds report{500};             // reception reports and statistics
    std::chrono::milliseconds clipboard{500};          // looks at the local clipboard
    std::chrono::milliseconds keyframe_interval{300};  // at most one key-frame request per stream
    std::chrono::milliseconds paste_delay{300};        // from a file drop's click to the paste
    std::chrono::milliseconds close_wait{300};         // asking the link why it closed
    // From the greeting to the started session; longer than the host's 60 s approval wait.
    std::chrono::milliseconds start_limit{90'000};
};

// The machine's services a session uses. Empty members mean this machine's own.
struct ViewerServices {
    std::function<std::unique_ptr<platform::clipboard::Clipboard>()> clipboard;
    // Holds the display awake while the returned value lives.
    std::function<std::shared_ptr<void>(std::string_view reason)> keep_awake;
    std::optional<std::filesystem::path> download_dir;  // none: the user's download folder
    // The private folder where copied files fetched from the host land; none:
    // clipboard_files::ClipboardArea::default_root().
    std::optional<std::filesystem::path> clipboard_area;
    asio::thread_pool* blocking = nullptr;              // file work; none: a small pool of the process
    ViewerTimings timings;
};

// One of the session loop's periodic timers. A tick served late is served once, never caught up
// in a burst, and the period counts again from the moment it was served.
struct Ticker {
    std::chrono::steady_clock::duration period;
    std::chrono::steady_clock::time_point due;  // of the next tick
    // Whether a tick is due at `now`; when it is, the next one is due a period after `now`.
    bool take(std::chrono::steady_clock::time_point now);
};

using RunResult = std::expected<DisconnectReason, SessionError>;

// Runs one session over an authenticated link until it ends. Every `Disconnected` event carries
// the reason then returned; an error return emits nothing (the caller reports it).
asio::awaitable<RunResult> run(transport::link::Link link, ViewerConfig config, runtime::Sender<ViewerEvent> events,
                               runtime::Receiver<proto::input::InputEvent> input,
                               runtime::Receiver<ViewerCommand> commands, ViewerServices services = {});

// The quality ceiling asked for with `preset`: sized for the largest streamed display known
// (1920 x 1080 while none is).
proto::control::QualityPrefs quality_prefs(QualityPreset preset, const std::vector<DisplayInfo>& displays,
                                           const std::vector<std::uint8_t>& streamed);

// The counts of one statistics window.
struct WindowCounts {
    std::uint64_t frames_received = 0;
    std::uint64_t frames_lost = 0;
    std::uint64_t slices_recovered = 0;    // rebuilt from parity
    std::uint64_t slices_lost = 0;         // still missing in abandoned frames
    std::uint64_t bytes_received = 0;
    std::uint64_t datagrams_received = 0;  // video datagrams that reached this end
    std::uint64_t slices_asked = 0;        // data slices asked again for the first time
};

// The deltas between two snapshots, each 0 where a count went down.
WindowCounts window_counts(const LinkStats& previous, const LinkStats& current, std::uint64_t datagrams_received,
                           std::uint64_t slices_asked);

// The share of video data slices the network lost in a window, 0 to 1; see viewer.cpp.
float window_loss(const WindowCounts& counts);

// Counts the data slices asked again for the first time, from the video channel's reports of
// missing slices (which repeat a gap until it fills).
class ResendLedger {
public:
    std::uint64_t note(std::uint8_t stream, std::uint32_t frame, const std::vector<std::uint16_t>& missing);
    std::uint64_t total() const { return total_; }

private:
    static constexpr std::size_t kFramesKept = 4;  // the link reports one gap per stream at a time
    std::map<std::uint8_t, std::map<std::uint32_t, std::vector<bool>>> asked_;
    std::uint64_t total_ = 0;
};

// The notifier of a clipboard file set being sent: progress is offered without waiting (a later
// one replaces a lost one); a file's start, end and failure are each delivered by a small task on
// `executor` that waits for room. Never waits itself; callable from any thread.
clipboard_files::Notifier clip_aviso(runtime::Sender<ViewerEvent> events, runtime::Executor executor);

}  // namespace quenlaris::core::viewer
