// The viewer session's state and its handling of what the host, the person and the app send;
// `run` in viewer.cpp is the loop that feeds it. Internal to the viewer.
#pragma once

#include "core/viewer.h"

#include <atomic>
#include <map>
#include <set>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include "core/clock.h"
#include "core/format_hold.h"
#include "core/host.h"
#include "core/diag.h"
#include "core/session_select.h"
#include "core/session_text.h"
#include "core/transfer.h"
#include "core/transfer_tasks.h"
#include "runtime/task_group.h"
#include "platform/awake.h"
#include "proto/framing.h"
#include "runtime/runtime.h"

namespace quenlaris::core::viewer::detail {

using Clock = std::chrono::steady_clock;
using proto::control::HostMsg;
using proto::control::ViewerMsg;
using proto::input::InputEvent;
using transport::link::CloseKind;
namespace framing = proto::framing;

inline constexpr std::string_view kAwakeReason = "Quenlaris: sesión remota abierta";
inline constexpr std::string_view kCopyFileMissing = "no llegó un archivo de la copia";
inline constexpr std::string_view kCopyReplaced = "se copió otra cosa";
// The outcome of a transfer still open when the session ends.
inline constexpr std::string_view kSessionEnded = "la sesión terminó";

// A host's cause of a failed transfer in words; empty for a cause without any (its Abort's code
// is shown then, as with a host that tells no cause).
constexpr std::string_view failure_words(proto::control::FileFailure cause) {
    using proto::control::FileFailure;
    switch (cause) {
        case FileFailure::NotFound: return "no existe en el otro equipo";
        case FileFailure::NoSpace: return "no queda espacio en el otro equipo";
        case FileFailure::NoFolder: return "sin carpeta de descargas en el otro equipo";
        case FileFailure::NotAllowed: return "el otro equipo no tiene permiso ahí";
        case FileFailure::Other: break;
    }
    return {};
}
inline constexpr std::uint32_t kClipboardTransferBit = 0x8000'0000u;
// Slices one retransmission request names at most, the lowest missing first; the rest are asked
// for at the next retry. A real frame (at most 4 MiB, about 3,600 slices) seldom lacks more in one
// round trip, while a frame a host merely claims could otherwise turn every 24-byte datagram into
// requests of tens of kilobytes each retry, or one too long to encrypt, which would end the session.
inline constexpr std::size_t kMaxResendAsk = 1024;

std::shared_ptr<spdlog::logger> log();
std::unexpected<SessionError> fail(SessionError e);
asio::thread_pool& process_pool();
std::uint32_t saturate_u32(std::uint64_t v);
std::uint64_t delta(std::uint64_t before, std::uint64_t after);

// A send that failed because the link's writer had ended: the connection closing under it.
bool link_closed(const SessionError& error);
DisconnectReason reason_of(CloseKind kind);

// Why a key frame was asked for, counted for the benchmarks' tally.
enum class Why : std::uint8_t { NewFormat, NotShown, Gap, Lost, Waiting, HeldBack };
extern std::atomic<std::uint64_t> asked[6];
void count(Why why);
// Coroutine arguments are named values moved in, never temporaries made inside the co_await
// expression: GCC 12 mishandles those temporaries (a string inside is freed from the wrong place).
asio::awaitable<void> emit_reliable(runtime::Sender<ViewerEvent> events, ViewerEvent event);

// Confirming: greeted, waiting for the app's ConfirmHost before authenticating.
enum class Phase : std::uint8_t { Greeting, Confirming, Authenticating, Starting, Started };

class ViewerSession {
public:
    ViewerSession(transport::link::LinkHandle link, const ViewerConfig& config, runtime::Sender<ViewerEvent> events,
                  const ViewerServices& services, clipboard_files::FileClipboard files, runtime::Executor executor,
                  std::shared_ptr<runtime::TaskGroup> tasks)
        : tasks_(std::move(tasks)),
          files_(std::move(files)),
          link_(std::move(link)),
          events_(std::move(events)),
          config_(config),
          quality_(config.quality),
          streamed_{config.display},
          timings_(services.timings),
          blocking_(services.blocking != nullptr ? *services.blocking : process_pool()),
          download_dir_(services.download_dir ? services.download_dir : transfer::default_download_dir()),
          clipboard_(services.clipboard ? services.clipboard() : platform::clipboard::open_clipboard()),
          executor_(std::move(executor)),
          previous_(link_.snapshot()),
          previous_datagrams_(link_.connection().stats().datagrams_received) {}

    using Step = std::expected<std::optional<DisconnectReason>, SessionError>;
    static Step go_on() { return std::optional<DisconnectReason>{}; }
    static Step end(DisconnectReason r) { return std::optional<DisconnectReason>{r}; }

    asio::awaitable<std::expected<void, SessionError>> send(ViewerMsg message);
    asio::awaitable<void> emit(ViewerEvent event);
    bool started() const { return phase_ == Phase::Started; }
    bool shares_clipboard() const { return started() && config_.mode == SessionMode::Control; }
    const clock::SessionClock& clock() const { return clock_; }

    // ---- the host's messages

    asio::awaitable<Step> handle_host(const transport::link::Bytes& bytes);
    asio::awaitable<Step> on_welcome(const HostMsg::Welcome& w);
    asio::awaitable<Step> on_auth(const HostMsg::AuthResult& r);
    asio::awaitable<Step> authenticate();
    asio::awaitable<Step> on_clipboard(const proto::control::ClipboardData& data);
    asio::awaitable<void> on_file_notice(const proto::control::FileMsg& notice);
    // The transfers end with the session: their tasks stop (a file being sent is abandoned, one
    // being received removed), then what they had not reported is, and every transfer still open
    // fails, all before the session's last event.
    asio::awaitable<void> end_transfers();
    asio::awaitable<void> on_fs_reply(const proto::control::FsReply& reply);

    // ---- the app's input and commands

    asio::awaitable<Step> handle_input(const InputEvent& event);
    asio::awaitable<Step> handle_command(ViewerCommand command);
    asio::awaitable<Step> drop_files(ViewerCommand::DropFiles drop);
    std::optional<Clock::time_point> paste_at() const { return paste_at_; }

    asio::awaitable<Step> paste_now();

    // ---- file streams and clipboard file sets

    // The refusal of a file command, with `why` as its text; nothing for other commands.
    static std::optional<ViewerEvent> refuse_file_command(const ViewerCommand& command, const std::string& why);
    transfer::ViewerContext transfer_context() const;
    void spawn_send_file(std::uint32_t id, std::filesystem::path path, std::optional<std::string> remote_folder);
    void spawn_receive_file(transport::file::FileRecvStream stream);
    asio::awaitable<void> on_copy_file_done(std::uint32_t id, bool ok);

    // ---- timers

    asio::awaitable<Step> probe();
    asio::awaitable<Step> look_at_clipboard();

    // ---- video

    asio::awaitable<Step> handle_video(transport::link::VideoEvent event);
    // Whether a frame that is not a key frame comes after a missing one of its stream.
    bool follows_gap(const proto::assembler::AssembledFrame& frame);
    // False when the frame could not be handed to the app.
    bool handle_frame(proto::assembler::AssembledFrame frame);
    // The app's event for a frame that may be shown (its format known, the gate open); none when
    // it must not be.
    std::optional<ViewerEvent> frame_event(proto::assembler::AssembledFrame frame);
    asio::awaitable<Step> request_keyframe(std::uint8_t stream, Why why);
    asio::awaitable<Step> report();

    // ---- helpers

    proto::control::QualityPrefs prefs() const { return quality_prefs(quality_, displays_, streamed_); }

private:
    // The transfer tasks, which hold the link: none outlives the session.
    std::shared_ptr<runtime::TaskGroup> tasks_;
    clipboard_files::FileClipboard files_;
    transport::link::LinkHandle link_;
    runtime::Sender<ViewerEvent> events_;
    ViewerConfig config_;
    QualityPreset quality_;
    std::vector<std::uint8_t> streamed_;
    std::vector<DisplayInfo> displays_;
    std::string host_os_;
    ViewerTimings timings_;
    asio::thread_pool& blocking_;
    std::optional<std::filesystem::path> download_dir_;
    std::shared_ptr<transfer::ViewerTransfers> transfers_ = std::make_shared<transfer::ViewerTransfers>();
    std::unique_ptr<platform::clipboard::Clipboard> clipboard_;
    runtime::Executor executor_;
    KeyframeGate gate_;
    std::set<std::uint8_t> formats_;  // streams whose format has arrived
    std::set<std::uint8_t> early_;    // streams with frames that came before their format
    std::set<std::uint8_t> key_since_format_;  // streams shown a key frame since their last format
    FormatHold hold_{config_.codec};           // frames that came ahead of their format
    std::map<std::uint8_t, std::uint32_t> last_frame_;  // number of each stream's last frame
    ResendLedger ledger_;
    std::map<std::uint8_t, Clock::time_point> keyframe_asked_;
    clock::SessionClock clock_;
    clock::ClockSync sync_;
    Clock::time_point window_start_ = Clock::now();
    LinkStats previous_;
    std::uint64_t previous_datagrams_ = 0;
    std::uint64_t previous_asked_ = 0;
    std::optional<std::uint32_t> last_latency_;
    Clock::time_point last_heard_ = Clock::now();  // the host's last frame or clock reply
    std::uint32_t ui_dropped_ = 0;
    std::uint32_t probe_seq_ = 0;
    Phase phase_ = Phase::Greeting;
    // The host's reason for the Denied it sends next.
    std::optional<proto::control::DenialCause> denial_;
    bool welcomed_ = false;
    bool video_paused_ = false;
    std::optional<Clock::time_point> paste_at_;
};

}  // namespace quenlaris::core::viewer::detail
