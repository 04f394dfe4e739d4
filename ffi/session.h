#pragma once
// Outgoing viewer sessions behind the C interface: the handle (`QlSession`), the queues between it
// and the session's task, the viewer configuration of a new session, the driver that runs the
// session loop over an open link, the event pump that calls the app, and the report of an end.
// Sessions by device ID reuse the handle, `drive_session` and `emit_disconnect`.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/decoder.h"
#include "core/config.h"
#include "core/rendezvous.h"
#include "core/viewer.h"
#include "crypto/identity.h"
#include "ffi/include/quenlaris.h"
#include "ffi/sample.h"
#include "proto/input.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace quenlaris::ffi {

class TaskSet;

inline constexpr std::string_view kBadHostKey = "la clave del anfitrión no es válida";
inline constexpr std::string_view kBadDeviceId = "el ID no es un número de nueve dígitos válido";
inline constexpr std::string_view kRendezvousNotRunning = "el rendezvous no está en marcha";
// A file, display, privacy or drop command before QL_VIEWER_STARTED.
inline constexpr std::string_view kNotStarted = core::viewer::kNotStartedText;
// Most display indices one command may name (there are at most 256 distinct ones).
inline constexpr std::size_t kMaxDisplays = 256;
// Most bytes of the host's name and of its system text shown in QL_VIEWER_CONNECTED.
inline constexpr std::size_t kPeerTextMax = 256;

// "el modo de sesión {} no es válido"
std::string bad_mode_text(std::uint32_t mode);

// The app's viewer callback with the gate that lets ql_session_free stop it: once closed, no
// call starts, and closing waits for a call in progress on another thread.
class ViewerDelegate {
public:
    ViewerDelegate(void* user_data, QlViewerCallback callback) : user_data_(user_data), callback_(callback) {}

    // Calls the callback with the event unless the gate is closed or there is no callback.
    void emit(const QlViewerEvent& event);
    // After it returns no call starts; a call running on another thread has finished (the
    // caller's own call, when it closes from inside one, finishes after it).
    void close();
    bool closed() const;

private:
    void* const user_data_;
    const QlViewerCallback callback_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;
    bool in_call_ = false;
    std::thread::id caller_;
};

// What a handle and its tasks share; outlives both as long as either needs it.
struct SessionState {
    explicit SessionState(std::shared_ptr<ViewerDelegate> d) : delegate(std::move(d)) {}

    std::shared_ptr<ViewerDelegate> delegate;
    // Set by the pump before it reports the host's end.
    std::atomic<bool> host_ended{false};
    // Set by the pump before it reports QL_VIEWER_STARTED: file, display, privacy and drop commands
    // are taken from then on.
    std::atomic<bool> started{false};

    std::optional<asio::ip::address> peer_ip() const;
    void set_peer_ip(std::optional<asio::ip::address> ip);
    // The key the host proved in the handshake, once the link is open.
    std::optional<crypto::identity::PublicKey> host_key() const;
    void set_host_key(crypto::identity::PublicKey key);
    // By ID: the key the server named when it differed from the remembered one ("" otherwise).
    std::string offered_key() const;
    void set_offered_key(std::string key);
    // By ID: set before the session's first event when no key was remembered for the host.
    std::atomic<bool> first_contact{false};
    // What the person's trust in a host met for the first time commits (by ID: remembering its
    // key); run once, by the first confirmation.
    void set_on_trust(std::function<void()> commit);
    void trusted();

private:
    mutable std::mutex mutex_;
    std::optional<asio::ip::address> peer_ip_;
    std::optional<crypto::identity::PublicKey> host_key_;
    std::string offered_key_;
    std::function<void()> on_trust_;
};

// The three queues of one session, both ends each.
struct SessionChannels {
    runtime::Sender<proto::input::InputEvent> input_tx;
    runtime::Receiver<proto::input::InputEvent> input_rx;
    runtime::Sender<core::viewer::ViewerCommand> command_tx;
    runtime::Receiver<core::viewer::ViewerCommand> command_rx;
    runtime::Sender<core::viewer::ViewerEvent> event_tx;
    runtime::Receiver<core::viewer::ViewerEvent> event_rx;

    // 128 input events, 16 commands, 8 events.
    static SessionChannels create(const runtime::Executor& executor);
};

// The task's ends of the queues.
struct SessionEnds {
    runtime::Receiver<proto::input::InputEvent> input;
    runtime::Receiver<core::viewer::ViewerCommand> commands;
    runtime::Sender<core::viewer::ViewerEvent> events;
    runtime::Receiver<core::viewer::ViewerEvent> pump;
};

// The paths of a drop: one per line (LF, a CR before it dropped), trimmed of Unicode white space,
// empty lines skipped.
std::vector<std::string> drop_paths(std::string_view text);
// A drop coordinate clamped to 0..1, NaN as 0.
float clamp_unit(float value);
// Whether a typed text fits in one control message.
bool text_fits(std::string_view text);

// C mode 0 control, 1 view only, 2 files only; nothing for any other value.
std::optional<proto::control::SessionMode> session_mode(std::uint32_t mode);

// The viewer configuration of a new session, from the settings (read under the configuration's
// mutex) and the caller's password and mode.
core::viewer::ViewerConfig viewer_config(core::config::SharedConfig& config, std::string_view device_name,
                                         std::optional<std::string> password, proto::control::SessionMode mode);

// QL_VIEWER_DISCONNECTED with `code` and the text (cut at a NUL, wiped after the call).
void emit_disconnect(ViewerDelegate& delegate, std::uint32_t code, std::optional<std::string_view> text);

// The remote listing as compact JSON: "path", "parent" (or null), "entries" with "name", "is_dir",
// "size", "modified", in that order; invalid UTF-8 is replaced.
std::string listing_json(const proto::control::FsListing& listing);

// The host's name and system as QL_VIEWER_CONNECTED shows them: control characters and bytes that
// are not UTF-8 dropped, at most kPeerTextMax bytes of each (whole characters), one line feed
// between.
std::string connected_text(std::string_view name, std::string_view system);

// Turns session-loop events into viewer callbacks, keeping one sample builder per display.
class EventPump {
public:
    enum class Step { More, HostEnded, UnusableFormat };

    explicit EventPump(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
    // Translates and delivers one event.
    Step take(core::viewer::ViewerEvent event);
    // The codec's text after UnusableFormat.
    const std::string& failure() const { return failure_; }

private:
    struct Format {
        codec::decoder::SampleBuilder builder;
        std::shared_ptr<const PaddedBytes> extradata;
        std::uint64_t id = 0;
    };
    void deliver(QlViewerEvent& event, std::optional<std::string_view> text);
    Step frame(core::viewer::ViewerEvent::Frame& frame);

    std::shared_ptr<SessionState> state_;
    std::map<std::uint8_t, Format> formats_;
    std::uint64_t next_format_ = 1;
    std::string failure_;
};

// Shared by a driver and its pump.
struct PumpControl {
    std::mutex mutex;
    // The session loop's task, ended at once when a stream format is unusable.
    runtime::TaskHandle loop;
    bool unusable = false;
    std::string failure;
    // Set before the driver queues its end marker (a Disconnected after a failed loop, which
    // never queues one itself).
    std::atomic<bool> marker{false};

    // Marks the format unusable and ends the loop when it runs.
    void stop_loop(std::string text);
    // Records the loop's task, ending it at once when a format was already unusable.
    void set_loop(runtime::TaskHandle task);
};

// Takes the events until the queue is closed and empty, the driver's marker, the host's end or an
// unusable stream format; stops taking as soon as the session is closed.
asio::awaitable<void> pump_events(runtime::Receiver<core::viewer::ViewerEvent> events,
                                  std::shared_ptr<SessionState> state, std::shared_ptr<PumpControl> control);

// Runs one session over an open link to its end: starts the pump, runs the session loop, lets the
// pump deliver what was queued when the loop returned, then logs the end and reports a failure of
// the loop as QL_DISCONNECT_INTERNAL. `tasks` (may be null) holds its tasks for the core's end.
asio::awaitable<void> drive_session(transport::link::Link link, core::viewer::ViewerConfig config, SessionEnds ends,
                                    std::shared_ptr<SessionState> state, std::shared_ptr<TaskSet> tasks);

// A direct session's task: dials and handshakes (with the pinned key, when given), reporting a
// failure as QL_DISCONNECT_CONNECT_FAILED, then drives the session.
// How long a direct connection waits for the host's handshake: QUIC sends its first packet
// again at about 1, 3 and 7 s, so a host that is there answers well within it, and an address
// where nothing listens is known as such without waiting the link's 15 s idle time-out.
inline constexpr std::chrono::seconds kDirectHandshakeLimit{8};
// The failure of a direct connection that nothing answered.
std::string no_answer_text(const std::string& where);
// The refusal of a direct host that proved another key than the one insisted on, naming both
// fingerprints as a refusal by ID does.
std::string changed_identity_text(const crypto::identity::PublicKey& known, const std::string& offered);

asio::awaitable<void> connect_direct(transport::Endpoint endpoint, asio::ip::udp::endpoint address,
                                     std::shared_ptr<const crypto::identity::Identity> identity,
                                     std::optional<crypto::identity::PublicKey> pin, core::viewer::ViewerConfig config,
                                     SessionEnds ends, std::shared_ptr<SessionState> state,
                                     std::shared_ptr<TaskSet> tasks);

// A session by device ID's task: the path through the rendezvous managers (first-contact keys in
// the settings), the peer IP set from what the main manager learnt whatever the outcome, a
// failure reported as QL_DISCONNECT_CONNECT_FAILED with its text, then the session driven.
asio::awaitable<void> connect_by_id(std::shared_ptr<core::rendezvous::RendezvousManager> manager,
                                    core::config::ConfigHandle config, proto::id::DeviceId id,
                                    core::viewer::ViewerConfig viewer, SessionEnds ends,
                                    std::shared_ptr<SessionState> state, std::shared_ptr<TaskSet> tasks);

// The parts of a handle that belong to the core's runtime (queue senders, task, endpoint). The
// core releases them while its runtime still runs, so a handle freed after the core touches
// nothing of it.
class SessionParts {
public:
    SessionParts(runtime::Sender<proto::input::InputEvent> input, runtime::Sender<core::viewer::ViewerCommand> commands,
                 std::optional<transport::Endpoint> endpoint)
        : input_(std::move(input)), commands_(std::move(commands)), endpoint_(std::move(endpoint)) {}

    void set_task(runtime::TaskHandle task);
    bool offer_input(proto::input::InputEvent event);
    bool offer_command(core::viewer::ViewerCommand command);
    // Whether the session's task still runs.
    bool running() const;
    // Aborts the task and drops every part; later offers are refused.
    void release();

private:
    mutable std::mutex mutex_;
    bool released_ = false;
    runtime::Sender<proto::input::InputEvent> input_;
    runtime::Sender<core::viewer::ViewerCommand> commands_;
    std::optional<transport::Endpoint> endpoint_;
    runtime::TaskHandle task_;
};

// The live handles of a core.
class SessionBook {
public:
    void add(const std::shared_ptr<SessionParts>& parts);
    // Releases every handle's parts (the core calls it before its runtime stops).
    void release_all();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<SessionParts>> parts_;
};

}  // namespace quenlaris::ffi

struct QlSession {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::shared_ptr<quenlaris::ffi::SessionParts> parts;
    std::shared_ptr<quenlaris::ffi::SessionState> state;
    std::atomic<std::uint32_t> next_transfer{1};
    std::atomic<bool> closed{false};

    // Ends the session from this side once: logs the close when it still ran, stops the
    // callbacks, aborts the task.
    void close();
};
