#pragma once
// The host side of a remote session: greets a viewer, admits it (password, trusted key or the
// local person's approval), streams the displays it asks for with quality adapted to its
// reports, injects its input, applies its privacy requests, shares the clipboard and keeps the
// machine awake until the session ends.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.h"
#include "codec/encoder.h"
#include "core/auth.h"
#include "core/clipboard_files.h"
#include "core/clock.h"
#include "core/quality.h"
#include "core/repeat_log.h"
#include "core/session_error.h"
#include "core/session_text.h"
#include "crypto/identity.h"
#include "input/injector.h"
#include "platform/clipboard.h"
#include "platform/privacy.h"
#include "proto/control.h"
#include "runtime/channel.h"
#include "runtime/task_group.h"
#include "transport/link.h"

namespace quenlaris::core::host {

using proto::control::DisconnectReason;
using proto::control::HostMsg;
using proto::control::SessionMode;
using proto::control::VideoCodec;
using proto::control::ViewerMsg;
using session_error::SessionError;
using session_text::caller_from_hello;
using session_text::client_hello_name;

// What the host tells viewers about itself.
struct HostInfo {
    std::string name;  // the computer's name, or "Equipo sin nombre"
    std::string os;    // the platform word, a blank and the system version ("linux 12")

    // Reads the device name and system version of this machine. Never fails.
    static HostInfo detect();
    // The same from given facts: a missing or empty name falls back, an empty version stays empty.
    static HostInfo from(std::optional<std::string> device_name, std::string_view os_version);
};

// The word that starts `HostInfo::os` on this build's platform; peers compare it with their own.
std::string_view platform_word();

struct ApprovalRequest {
    std::string fingerprint;  // the viewer key's fingerprint, display form: the only proven identity
    std::string caller;       // name and device ID from the greeting, as the viewer declares them
    // The connection that asks (`ServeHooks::connection`): one viewer may ask again from a new
    // connection while the end of its last one is still on its way.
    std::uint32_t connection = 0;
};

// The local person's answer. A prompt whose own countdown ran out is unanswered, not refused, so
// the viewer is told that nobody answered.
struct ApprovalAnswer {
    enum class Kind : std::uint8_t { Allow, Refuse, Unanswered };
    Kind kind = Kind::Refuse;
    ApprovalAnswer(bool allow) : kind(allow ? Kind::Allow : Kind::Refuse) {}  // NOLINT: a yes or no
    bool operator==(const ApprovalAnswer&) const = default;
    static ApprovalAnswer unanswered() {
        ApprovalAnswer a(false);
        a.kind = Kind::Unanswered;
        return a;
    }
};

// Asks the local person; returns at once the end on which the answer arrives.
using Approver = std::function<runtime::OneShotReceiver<ApprovalAnswer>(ApprovalRequest)>;

// Waits and periods of a session; tests shorten them.
struct HostTimings {
    std::chrono::milliseconds display_wait{6000};     // how long no display switched on is waited out
    std::chrono::milliseconds display_retry{400};     // between two looks for displays
    std::chrono::milliseconds approval{60000};        // the local person's time to answer
    std::chrono::milliseconds paste_hold{120000};     // held input is released after this
    std::chrono::milliseconds tick{500};              // clipboard look and hold check
    std::chrono::milliseconds close_wait{300};        // asking the link why it closed
    // From the connection to an admitted viewer, as long as the viewer gives a host to start the
    // session: past it a viewer not yet admitted is let go as idle.
    std::chrono::milliseconds authentication{90000};
    // From the start of serving to the viewer's greeting: a viewer greets at once, so a session
    // that stays silent is let go as idle long before the authentication time.
    std::chrono::milliseconds hello{5000};
    std::chrono::milliseconds repeat_summary{60000};  // at most one line per period for a repeated warning
};

// The machine's services a session uses. Empty members mean this machine's own: X11 capture on
// $DISPLAY (or the synthetic source when QUENLARIS_CAPTURE=synthetic), XTest injection, the
// privacy guard, the clipboard and keep-awake. Tests put their own in.
//
// Nothing of the machine is touched for a viewer before it is admitted and has started its
// session (the display list, read for the greeting, excepted): strangers on the network must
// not hold X connections or keep the machine awake. The services open when the session starts
// and close when it ends.
struct HostServices {
    std::optional<capture::Source> capture;
    std::function<std::shared_ptr<input::Injector>(input::Rect)> injector;
    std::function<bool()> injector_permission;
    std::function<std::unique_ptr<platform::guard::HostGuard>()> guard;
    std::function<std::unique_ptr<platform::clipboard::Clipboard>()> clipboard;
    // Holds the machine awake while the returned value lives.
    std::function<std::shared_ptr<void>(std::string_view reason)> keep_awake;
    codec::HardwarePolicy hardware = codec::HardwarePolicy::Prefer;
    // Where blocking work runs (display lists, starting capture and encoders, file requests);
    // none: a small pool of the process.
    asio::thread_pool* blocking = nullptr;
    HostTimings timings;
    // Where received files go when the viewer names no folder; none: the user's download folder.
    std::optional<std::filesystem::path> download_dir;
    // The private folder where copied files fetched from viewers land; none:
    // clipboard_files::ClipboardArea::default_root().
    std::optional<std::filesystem::path> clipboard_area;
};

using ServeResult = std::expected<DisconnectReason, SessionError>;

// What the one who runs a session hears of it and asks of it while it runs.
struct ServeHooks {
    // Called once, on the session's strand, as soon as the viewer is admitted (password
    // accepted, trusted key or approval given), with the name and ID its greeting declared (as
    // an approval request carries them); never for a viewer that is not.
    std::function<void(const std::string& caller)> admitted;
    // A reason received here ends the session with it (the viewer hears it in the goodbye).
    std::optional<runtime::Receiver<DisconnectReason>> end;
    // The caller's name for this connection, handed on with an approval request; 0: none.
    std::uint32_t connection = 0;
};

// One per listener of the core runtime; shared read-only by every session it serves.
class Host {
public:
    static Host with_shared_policy(crypto::identity::Identity identity, HostInfo info, auth::PolicyHandle policy);
    static Host with_approver(Host host, Approver approver);
    static Host with_services(Host host, HostServices services);

    // Serves one viewer on its link until the session ends; run it as a task of its own (the host
    // must outlive it). Cancelling the task ends the session and releases what it held. A viewer
    // not admitted within `timings.authentication` of the call ends as IdleTimeout.
    asio::awaitable<ServeResult> serve(transport::link::Link link, ServeHooks hooks = {}) const;
    // The same on a connection just accepted: runs the link's handshake as the responder, then
    // serves. The time limit counts from the call, handshake included; a transport failure of
    // the handshake is the session's error.
    asio::awaitable<ServeResult> serve_connection(transport::Connection connection) const;

    const HostInfo& info() const { return info_; }
    const crypto::identity::Identity& identity() const { return *identity_; }

private:
    asio::awaitable<ServeResult> serve_on(transport::link::Link link, std::shared_ptr<runtime::TaskGroup> tasks,
                                          std::chrono::steady_clock::time_point admit_by, ServeHooks hooks) const;

    HostInfo info_;
    std::shared_ptr<const crypto::identity::Identity> identity_;
    auth::PolicyHandle policy_;
    std::optional<Approver> approver_;
    std::shared_ptr<const HostServices> services_;
};

enum class SessionPhase : std::uint8_t { New = 0, Greeted = 1, Authenticated = 2, Started = 3 };

// What a stream shares with its capture and encoder threads.
struct StreamShared {
    std::atomic<bool> force_keyframe{false};
    std::mutex mutex;
    // A format is offered ahead of frames until the outgoing queue takes it.
    std::optional<HostMsg::StreamFormat> pending_format;
    std::optional<HostMsg::StreamFormat> last_format;
    bool resend_on_key = false;  // offer the last format again before the next key frame
};

// Why the host's streams were made to start with a key frame, in totals since the process
// started: a diagnostic the benchmarks print next to the encoders' `codec::key_frame_tally`.
// Requests are counted where they arise; several may be served by one key frame.
struct KeyRequestTally {
    std::uint64_t viewer = 0;           // key-frame requests from the viewer
    std::uint64_t link = 0;             // frames the link could not send, taken up by the capture path
    std::uint64_t format = 0;           // frames skipped while their stream's format waited
    std::uint64_t starts = 0;           // streams started (each opens an encoder: a key frame)
    std::uint64_t quality_restarts = 0; // restarts for a scale, or a frame rate the encoder cannot follow
    std::uint64_t ceiling_restarts = 0; // restarts for a new ceiling from the viewer
};
KeyRequestTally key_request_tally();
namespace detail {
enum class KeyRequest : std::uint8_t { Viewer, Link, Format, Start, QualityRestart, CeilingRestart };
void count(KeyRequest request);
}  // namespace detail

// Whether an encoded frame goes to the viewer: a new format (or the last one again, after a
// key-frame request) is queued ahead of the key frame that needs it; while it cannot be queued
// it stays pending, the frame is skipped and the next one is made a key frame.
bool admit_frame(StreamShared& shared, std::optional<HostMsg::StreamFormat> fresh, bool key,
                 const runtime::Sender<HostMsg>& outbox);

// One running display stream.
struct ActiveStream {
    capture::DisplayHandle display;
    SessionMode mode = SessionMode::Control;
    VideoCodec codec = VideoCodec::H264;
    std::shared_ptr<StreamShared> shared;
    std::shared_ptr<codec::Encoder> encoder;
    std::optional<capture::Capturer> capturer;  // declared last: stops before the encoder goes

    ActiveStream() = default;
    ActiveStream(ActiveStream&&) = default;
    ActiveStream& operator=(ActiveStream&&) = default;
    ~ActiveStream();
};

// What handling one viewer message leads to: go on, end with a reason, or fail.
using Handled = std::expected<std::optional<DisconnectReason>, SessionError>;

// The state of one served viewer, owned by the serve task.
class HostSession {
public:
    struct Parts;
    explicit HostSession(Parts parts);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    asio::awaitable<std::expected<void, SessionError>> send(HostMsg message);
    asio::awaitable<Handled> handle_viewer(ViewerMsg message);
    asio::awaitable<std::expected<void, SessionError>> pump_clipboard();
    void soltar_retenidos();
    // Writes files that arrived for the clipboard onto the host's clipboard (when it is open).
    void write_clipboard(const platform::clipboard::ClipboardContent& content);
    // Writes the counts of repeated warnings that are due (all of them at the end).
    void report_repeats(std::chrono::steady_clock::time_point now, bool ending);

    asio::awaitable<std::expected<ActiveStream, SessionError>> start_stream(capture::DisplayHandle display,
                                                                            std::uint8_t id, SessionMode mode,
                                                                            VideoCodec codec);
    asio::awaitable<std::expected<void, SessionError>> set_active_displays(std::vector<std::uint8_t> ids);
    asio::awaitable<std::expected<void, SessionError>> set_video_paused(bool paused);
    // What a quality change needs of the streams: nothing but new rates; a new frame rate
    // (the capture starts again, the encoder follows without a key frame where it can); new
    // streams (another size or ceiling).
    enum class Restart : std::uint8_t { None, FrameRate, Streams };
    asio::awaitable<std::expected<void, SessionError>> apply_quality(std::uint32_t kbps, float scale,
                                                                     std::uint8_t fps, std::uint8_t fec,
                                                                     Restart restart);
    asio::awaitable<std::expected<void, SessionError>> change_frame_rate(std::uint8_t fps);
    // The capture settings of a display at the quality in force.
    capture::CaptureConfig capture_config(const capture::DisplayHandle& display) const;
    void handle_fs_request(proto::control::FsRequest request);
    void spawn_receive_file(transport::file::FileRecvStream stream);
    void spawn_send_file(std::uint32_t id, std::string path);
    // Stops the background tasks and waits until each has ended.
    asio::awaitable<void> end_tasks();

    // Answers the viewer waits for that found the outgoing queue full: the loop sends them
    // before anything else of the queue, and handles no more viewer messages while too many wait.
    std::optional<HostMsg> take_answer();
    std::size_t answers_waiting() const { return answers_.size(); }

    SessionPhase phase() const { return phase_; }
    bool admitted() const { return phase_ >= SessionPhase::Authenticated; }
    // The name and ID from the viewer's greeting ("" before it).
    const std::string& caller() const { return caller_; }
    bool has_streams() const { return !streams_.empty(); }
    bool holding_input() const { return !held_input_.empty(); }
    std::optional<std::chrono::steady_clock::time_point> held_since() const { return held_since_; }
    clipboard_files::FileClipboard& file_clipboard() { return file_clipboard_; }

private:
    asio::awaitable<Handled> greet(const ViewerMsg::Hello& hello);
    asio::awaitable<Handled> authenticate(const ViewerMsg::Authenticate& auth);
    asio::awaitable<Handled> start_session(const ViewerMsg::StartSession& start);
    // Accepted, or why not (refused, no answer in time, nobody to ask); nothing when the caller
    // left before it.
    asio::awaitable<std::optional<std::optional<proto::control::DenialCause>>> ask_user();
    // Opens what a started session of `mode` uses of the machine.
    asio::awaitable<void> open_machine(SessionMode mode);
    void warn_inject_failed(const input::InputError& error);
    asio::awaitable<std::expected<void, SessionError>> input(const proto::input::InputEvent& event);
    const ActiveStream* input_stream() const;
    void fix_input_target();
    void handle_refused_fs(const proto::control::FsRequest& request);
    // The stream of display `id` of the list; when that display is gone, the display the machine
    // has in its place now (same id, else same position, else the main one) takes its place in the list.
    asio::awaitable<std::expected<ActiveStream, SessionError>> start_display(std::uint8_t id, SessionMode mode,
                                                                             VideoCodec codec);
    // Starts display `id` into the stream map; a display the machine no longer has is left out.
    asio::awaitable<std::expected<void, SessionError>> start_into_map(std::uint8_t id, SessionMode mode,
                                                                      VideoCodec codec);

    // Released after everything else of the session.
    std::shared_ptr<void> awake_;
    // The session's background tasks (transfers, file-system answers): none outlives it.
    std::shared_ptr<runtime::TaskGroup> tasks_;
    clipboard_files::FileClipboard file_clipboard_;
    HostInfo info_;
    std::vector<capture::DisplayHandle> display_list_;
    std::string caller_;
    std::vector<proto::input::InputEvent> held_input_;
    struct Paused {
        std::vector<std::uint8_t> ids;
        SessionMode mode;
        VideoCodec codec;
    };
    std::optional<Paused> paused_;
    quality::QualityController quality_;
    clock::SessionClock clock_;
    std::optional<std::chrono::steady_clock::time_point> held_since_;
    transport::link::LinkHandle link_;
    runtime::Sender<HostMsg> outbox_;
    auth::PolicyHandle policy_;
    std::unique_ptr<platform::clipboard::Clipboard> clipboard_;
    std::unique_ptr<platform::guard::HostGuard> guard_;
    std::shared_ptr<input::Injector> injector_;
    crypto::identity::PublicKey peer_;
    std::map<std::uint8_t, ActiveStream> streams_;
    std::optional<Approver> approver_;
    SessionPhase phase_ = SessionPhase::New;
    std::uint8_t input_target_ = 0;
    // Mode and codec of the session as StartSession chose them, so that video can start again
    // after every stream was deselected.
    SessionMode mode_ = SessionMode::Control;
    VideoCodec codec_ = VideoCodec::H264;
    std::shared_ptr<const HostServices> services_;
    asio::thread_pool* blocking_ = nullptr;
    runtime::Executor executor_;
    std::optional<asio::ip::address> from_;  // the viewer's address, for counting its failures
    std::uint32_t connection_ = 0;
    std::deque<HostMsg> answers_;
    // Warnings a viewer can repeat at will: written once, then counted.
    repeat_log::RepeatedWarning inject_failed_;
    repeat_log::RepeatedWarning refused_privacy_;
    repeat_log::RepeatedWarning refused_fs_;
    repeat_log::RepeatedWarning refused_file_;
};

struct HostSession::Parts {
    clipboard_files::FileClipboard file_clipboard;
    HostInfo info;
    transport::link::LinkHandle link;
    runtime::Sender<HostMsg> outbox;
    auth::PolicyHandle policy;
    std::optional<Approver> approver;
    std::shared_ptr<const HostServices> services;
    asio::thread_pool* blocking = nullptr;
    clock::SessionClock clock;
    runtime::Executor executor;  // where the session's background tasks run
    std::shared_ptr<runtime::TaskGroup> tasks;
    std::uint32_t connection = 0;  // ServeHooks::connection
};

// The display list, waiting out "no display switched on" for a while (see HostTimings).
asio::awaitable<std::expected<std::vector<capture::DisplayHandle>, capture::CaptureError>> wait_for_displays(
    const capture::Source& source, asio::thread_pool& blocking, const HostTimings& timings);

// "ON" or "OFF", as the privacy log line writes a flag.
std::string_view on_off(bool value);

// Whether a key event is a paste shortcut (Control/Command+V or Shift+Insert, pressed).
bool is_paste_shortcut(const proto::input::InputEvent& event);

}  // namespace quenlaris::core::host
