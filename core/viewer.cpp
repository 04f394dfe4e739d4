#include "core/viewer.h"

#include <algorithm>

#include "core/viewer_session.h"
#include "runtime/task_group.h"

namespace quenlaris::core::viewer {

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Pure pieces

bool Ticker::take(std::chrono::steady_clock::time_point now) {
    if (now < due) return false;
    due = now + period;
    return true;
}

proto::control::QualityPrefs quality_prefs(QualityPreset preset, const std::vector<DisplayInfo>& displays,
                                           const std::vector<std::uint8_t>& streamed) {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::optional<std::uint64_t> best_area;
    for (const auto& d : displays) {
        if (std::find(streamed.begin(), streamed.end(), d.index) == streamed.end()) continue;
        const std::uint32_t w = std::max<std::uint32_t>(d.width, 1);
        const std::uint32_t h = std::max<std::uint32_t>(d.height, 1);
        const std::uint64_t area = std::uint64_t{w} * h;
        if (!best_area || area >= *best_area) {  // on equal areas the later display wins
            best_area = area;
            width = w;
            height = h;
        }
    }
    return quality::preset_ceiling(preset, width, height);
}

WindowCounts window_counts(const LinkStats& previous, const LinkStats& current, std::uint64_t datagrams_received,
                           std::uint64_t slices_asked) {
    return WindowCounts{
        .frames_received = delta(previous.frames_received, current.frames_received),
        .frames_lost = delta(previous.frames_lost, current.frames_lost),
        .slices_recovered = delta(previous.slices_recovered, current.slices_recovered),
        .slices_lost = delta(previous.slices_lost, current.slices_lost),
        .bytes_received = delta(previous.bytes_received, current.bytes_received),
        .datagrams_received = datagrams_received,
        .slices_asked = slices_asked,
    };
}

// The loss figure of a reception report: the share of the video data slices the network lost in
// the window, whatever repaired them afterwards.
//
//   lost     = slices rebuilt from parity + max(slices asked again, slices missing in abandoned frames)
//   loss     = lost / (video datagrams received + slices missing in abandoned frames)
//
// "Asked again" counts each missing data slice once, at the first retransmission request for it;
// an abandoned frame's missing slices were normally asked for first, so the larger of the two is
// taken rather than their sum. Received datagrams include parity and resent slices, which makes
// the figure slightly low under heavy loss, never above 1. The host compares it with thresholds of
// 0.1 % to 5 % to switch parity on and to lower the bit rate.
float window_loss(const WindowCounts& c) {
    const std::uint64_t lost = c.slices_recovered + std::max(c.slices_asked, c.slices_lost);
    if (lost == 0) return 0.0f;
    const std::uint64_t total = c.datagrams_received + c.slices_lost;
    if (total == 0 || lost >= total) return 1.0f;
    return static_cast<float>(static_cast<double>(lost) / static_cast<double>(total));
}

std::uint64_t ResendLedger::note(std::uint8_t stream, std::uint32_t frame, const std::vector<std::uint16_t>& missing) {
    auto& frames = asked_[stream];
    auto& seen = frames[frame];  // one bit per data slice: at most 8 KiB a frame
    std::uint64_t fresh = 0;
    for (auto index : missing) {
        if (index >= seen.size()) seen.resize(std::size_t{index} + 1);
        if (!seen[index]) {
            seen[index] = true;
            ++fresh;
        }
    }
    // Gaps move forward; the oldest frames are forgotten (frame numbers wrap, so by count).
    while (frames.size() > kFramesKept) {
        // Drop the frame furthest behind `frame` in wrapping order.
        auto victim = frames.begin();
        std::uint32_t worst = 0;
        for (auto it = frames.begin(); it != frames.end(); ++it) {
            const std::uint32_t behind = frame - it->first;
            if (behind > worst) {
                worst = behind;
                victim = it;
            }
        }
        if (victim->first == frame) break;
        frames.erase(victim);
    }
    total_ += fresh;
    return fresh;
}

clipboard_files::Notifier clip_aviso(runtime::Sender<ViewerEvent> events, runtime::Executor executor) {
    return [events = std::move(events), executor = std::move(executor)](const clipboard_files::Paso& paso) {
        namespace pasos = clipboard_files::pasos;
        if (const auto* p = std::get_if<pasos::Progreso>(&paso)) {
            (void)events.try_send(ViewerEvent::FileProgress{p->hecho, p->total, p->id, true});
            return;
        }
        ViewerEvent event = std::visit(
            [](const auto& step) -> ViewerEvent {
                using T = std::decay_t<decltype(step)>;
                if constexpr (std::is_same_v<T, pasos::Inicio>) {
                    return ViewerEvent::FileOutgoing{step.conjunto.nombre, step.conjunto.id, step.conjunto.total};
                } else if constexpr (std::is_same_v<T, pasos::Listo>) {
                    return ViewerEvent::FileComplete{std::nullopt, step.id};
                } else if constexpr (std::is_same_v<T, pasos::Fallo>) {
                    return ViewerEvent::FileFailed{step.error, step.id};
                } else {
                    return ViewerEvent::FileProgress{step.hecho, step.total, step.id, true};
                }
            },
            paso);
        asio::co_spawn(executor, emit_reliable(events, std::move(event)), asio::detached);
    };
}

// ---------------------------------------------------------------------------------------------
// The session

namespace {


std::shared_ptr<void> keep_awake(const ViewerServices& s) {
    if (s.keep_awake) return s.keep_awake(kAwakeReason);
    return std::make_shared<platform::system::SessionAwake>(kAwakeReason);
}

asio::awaitable<RunResult> run_on(transport::link::Link link, ViewerConfig config, runtime::Sender<ViewerEvent> events,
                                  runtime::Receiver<InputEvent> input_rx, runtime::Receiver<ViewerCommand> command_rx,
                                  ViewerServices services, std::shared_ptr<runtime::TaskGroup> tasks) {
    using session_select::Source;
    auto executor = co_await asio::this_coro::executor;
    const ViewerTimings timings = services.timings;

    // Held in the reverse of the order in which they are released.
    std::optional<std::shared_ptr<void>> awake = keep_awake(services);
    const auto started_at = Clock::now();  // every timer's first tick is due at once
    Ticker probe_timer{timings.probe, started_at};
    Ticker report_timer{timings.report, started_at};
    Ticker clipboard_timer{timings.clipboard, started_at};
    const auto start_deadline = Clock::now() + timings.start_limit;

    auto wake = std::make_shared<session_select::Wake>(executor);
    std::optional<transport::link::LinkHandle> handle = link.handle;
    Source<transport::link::ControlRx, transport::link::Bytes> control(std::move(link.receiver.control), wake);
    Source<runtime::Receiver<InputEvent>, InputEvent> input(std::move(input_rx), wake);
    Source<runtime::Receiver<ViewerCommand>, ViewerCommand> commands(std::move(command_rx), wake);
    Source<transport::link::FileRx, transport::file::FileRecvStream> files(std::move(link.receiver.files), wake);
    Source<transport::link::VideoRx, transport::link::VideoEvent> video(std::move(link.receiver.video), wake);

    clipboard_files::Options clip_options{
        .side = clipboard_files::Side::Viewer,
        .blocking = services.blocking != nullptr ? services.blocking : &process_pool(),
        .area_root = services.clipboard_area.value_or(std::filesystem::path()),
    };
    auto [file_clipboard, notice_rx] = clipboard_files::FileClipboard::create(executor, std::move(clip_options));
    Source<runtime::Receiver<clipboard_files::Notice>, clipboard_files::Notice> notices(std::move(notice_rx), wake);
    auto session = std::make_unique<ViewerSession>(*handle, config, events, services, std::move(file_clipboard),
                                                   executor, std::move(tasks));

    // A session its owner lets go (the task aborted, e.g. a caller that stops waiting for the
    // host's person) closes its connection at once: the link's tasks would otherwise keep it open
    // until the host next speaks, and the host would go on asking for a caller who left.
    struct CloseIfAborted {
        transport::Connection connection;
        bool ended = false;
        ~CloseIfAborted() {
            if (!ended) connection.close(0, "adiós");
        }
    } close_if_aborted{handle->connection()};
    std::optional<RunResult> result;
    auto apply = [&](ViewerSession::Step step) {
        if (!step) result = fail(std::move(step.error()));
        else if (*step) result = **step;
    };

    // Why the connection ended, as the control channel's end (or the video's) says it.
    auto closed_reason = [&]() -> asio::awaitable<DisconnectReason> {
        auto kind = co_await handle->close_kind(timings.close_wait);
        auto reason = reason_of(kind);
        log()->info("el canal de control se cerró ({}) → {}", transport::to_string(kind), proto::control::to_string(reason));
        co_return reason;
    };
    // Once the connection is gone, what the host said before closing still counts over the close
    // itself (a refusal and its reason, a goodbye): its control channel delivers that before its
    // own end, possibly after the video channel or a failed send has already told of the close.
    // Answers to it cannot leave any more, and that is no reason to stop reading.
    auto last_words = [&]() -> asio::awaitable<std::optional<RunResult>> {
        // The wait is for silence, not in all: a busy machine may take longer over a long backlog.
        auto limit = Clock::now() + timings.close_wait;
        while (!control.ended()) {
            if (auto bytes = control.take(executor)) {
                auto step = co_await session->handle_host(*bytes);
                if (!step && !link_closed(step.error())) co_return fail(std::move(step.error()));
                if (step && *step) co_return **step;
                limit = Clock::now() + timings.close_wait;
                continue;
            }
            if (Clock::now() >= limit) break;
            co_await wake->wait_until(limit);
        }
        co_return std::nullopt;
    };
    auto connection_end = [&]() -> asio::awaitable<RunResult> {
        if (auto said = co_await last_words()) co_return std::move(*said);
        co_return co_await closed_reason();
    };

    {
        ViewerMsg out = ViewerMsg::Hello{proto::control::kProtocolVersion, config.client_name,
                                                             proto::control::Capabilities::defaults()};
        auto hello = co_await session->send(std::move(out));
        if (!hello) result = fail(std::move(hello.error()));
    }

    while (!result) {
        // 1. A message from the host.
        if (auto bytes = control.take(executor)) {
            apply(co_await session->handle_host(*bytes));
            continue;
        }
        if (control.ended()) {
            result = co_await closed_reason();
            continue;
        }
        // 2. Input from the app.
        if (auto event = input.take(executor)) {
            apply(co_await session->handle_input(*event));
            continue;
        }
        // 3. A command from the app.
        if (auto command = commands.take(executor)) {
            apply(co_await session->handle_command(std::move(*command)));
            continue;
        }
        // 4. An incoming file stream; none is taken before the session has started.
        if (auto stream = files.take(executor)) {
            if (session->started()) session->spawn_receive_file(std::move(*stream));
            continue;
        }
        // 5. The video channel.
        if (auto event = video.take(executor)) {
            apply(co_await session->handle_video(std::move(*event)));
            continue;
        }
        if (video.ended()) {
            // The video reader ends with the connection: then the connection's end decides the
            // reason, as it does for the control channel; otherwise the link was let go here.
            if (handle->connection().close_reason()) result = co_await connection_end();
            else result = DisconnectReason::UserClosed;
            continue;
        }
        const auto now = Clock::now();
        // A host that neither admits nor refuses within the limit gets no more time.
        if (!session->started() && now >= start_deadline) {
            log()->info("el anfitrión no inició la sesión en {} s; se abandona",
                        std::chrono::duration_cast<std::chrono::seconds>(timings.start_limit).count());
            result = DisconnectReason::IdleTimeout;
            continue;
        }
        // 6. Clock probe.
        if (probe_timer.take(now)) {
            apply(co_await session->probe());
            continue;
        }
        // 7. Reception report.
        if (report_timer.take(now)) {
            apply(co_await session->report());
            continue;
        }
        // 8. The paste after a file drop.
        if (auto at = session->paste_at(); at && now >= *at) {
            apply(co_await session->paste_now());
            continue;
        }
        // 9. A finished file of an incoming copied-files set.
        if (auto notice = notices.take(executor)) {
            co_await session->on_copy_file_done(notice->first, notice->second);
            continue;
        }
        // 10. The local clipboard.
        if (clipboard_timer.take(now)) {
            apply(co_await session->look_at_clipboard());
            continue;
        }
        auto next = std::min({probe_timer.due, report_timer.due, clipboard_timer.due});
        if (auto at = session->paste_at()) next = std::min(next, *at);
        if (!session->started()) next = std::min(next, start_deadline);
        co_await wake->wait_until(next);
    }

    // A send can find the link's writer gone before the control channel's end has reached this
    // loop: that is the connection ending too, and its close kind says why, as above.
    if (!result->has_value() && link_closed(result->error())) {
        log()->debug("envío al anfitrión con el enlace ya cerrado: {}", session_error::to_string(result->error()));
        result = co_await connection_end();
    }

    co_await session->end_transfers();
    if (result->has_value()) {
        ViewerEvent last = ViewerEvent::Disconnected{**result};
        co_await session->emit(std::move(last));
    }

    session.reset();
    notices.close();
    video.close();
    files.close();
    commands.close();
    input.close();
    control.close();
    handle.reset();
    awake.reset();
    close_if_aborted.ended = true;
    co_return std::move(*result);
}

}  // namespace

KeyRequestTally key_request_tally() {
    auto get = [](Why why) { return asked[static_cast<std::size_t>(why)].load(std::memory_order_relaxed); };
    return KeyRequestTally{get(Why::NewFormat), get(Why::NotShown), get(Why::Gap),
                           get(Why::Lost),      get(Why::Waiting),  get(Why::HeldBack)};
}

asio::awaitable<RunResult> run(transport::link::Link link, ViewerConfig config, runtime::Sender<ViewerEvent> events,
                               runtime::Receiver<InputEvent> input, runtime::Receiver<ViewerCommand> commands,
                               ViewerServices services) {
    // The loop and the receives it keeps in flight share one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The session's tasks end before the session is seen to end, however it ends.
    auto tasks = std::make_shared<runtime::TaskGroup>();
    auto body = run_on(std::move(link), std::move(config), std::move(events), std::move(input), std::move(commands),
                       std::move(services), tasks);
    auto ending = runtime::ending_with(std::move(tasks), std::move(body));
    co_return co_await asio::co_spawn(strand, std::move(ending), asio::use_awaitable);
}

}  // namespace quenlaris::core::viewer
