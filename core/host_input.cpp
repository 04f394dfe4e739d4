// What the viewer sends into the machine: input with the paste hold, the clipboard, file-system
// requests and files.
#include "core/host_internal.h"

namespace quenlaris::core::host {

namespace {

// Background work of a session, as coroutine functions whose state travels in parameters.
// One file-system request run as a job of the blocking pool; the answer then waits for room in
// the outgoing queue, and is dropped once the session has ended.
asio::awaitable<void> answer_fs(asio::thread_pool* blocking, FsRequest request, runtime::Sender<HostMsg> outbox) {
    auto job = [request = std::move(request)]() -> proto::control::FsReply {
        try {
            return fs::serve(request);
        } catch (const std::exception& e) {
            proto::control::FsError error{proto::control::FsError::Other{e.what()}};
            if (std::holds_alternative<FsRequest::List>(request)) {
                return proto::control::FsReply::Listing{request.id(), std::unexpected(error)};
            }
            return proto::control::FsReply::Done{request.id(), std::unexpected(error)};
        }
    };
    auto reply = co_await runtime::spawn_blocking(*blocking, std::move(job));
    HostMsg response = HostMsg::FsResponse{std::move(reply)};
    (void)co_await outbox.send(std::move(response));
}

}  // namespace

// ----- input and the paste hold

const ActiveStream* HostSession::input_stream() const {
    if (auto it = streams_.find(input_target_); it != streams_.end()) return &it->second;
    if (!streams_.empty()) return &streams_.begin()->second;
    return nullptr;
}

asio::awaitable<std::expected<void, SessionError>> HostSession::input(const InputEvent& event) {
    const std::expected<void, SessionError> ok{};
    const ActiveStream* target = input_stream();
    if (target == nullptr) {
        log()->debug("entrada del visor sin pantalla activa; se descarta");
        co_return ok;
    }
    if (target->mode != SessionMode::Control) co_return ok;
    if (!held_input_.empty()) {
        if (held_input_.size() < kMaxHeldInput) held_input_.push_back(event);
        co_return ok;
    }
    if (is_paste_shortcut(event) && file_clipboard_.offer_waiting()) {
        // The viewer's copied files are fetched now that they are pasted here.
        auto change = co_await file_clipboard_.fetch_waiting();
        if (change.write) write_clipboard(*change.write);
        if (change.fetch) {
            HostMsg fetch = HostMsg::ClipboardFetch{*change.fetch};
            if (auto sent = co_await send(std::move(fetch)); !sent) co_return sent;
        }
        target = input_stream();
        if (target == nullptr || target->mode != SessionMode::Control) co_return ok;
    }
    if (is_paste_shortcut(event) && file_clipboard_.conjunto_entrante()) {
        log()->info("portapapeles: se retiene el pegar hasta que lleguen los archivos");
        held_since_ = Clock::now();
        held_input_.push_back(event);
        co_return ok;
    }
    if (!injector_) co_return ok;
    injector_->set_geometry(rect_of(target->display));
    if (auto r = injector_->inject(event); !r) warn_inject_failed(r.error());
    co_return ok;
}

void HostSession::soltar_retenidos() {
    if (held_input_.empty()) return;
    std::uint64_t held_ms = 0;
    if (held_since_) {
        held_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *held_since_).count());
    }
    held_since_.reset();
    auto events = std::move(held_input_);
    held_input_.clear();
    log()->info("portapapeles: se suelta el pegar retenido ({} ms)", held_ms);
    const ActiveStream* target = input_stream();
    if (target == nullptr || target->mode != SessionMode::Control || !injector_) return;
    injector_->set_geometry(rect_of(target->display));
    for (const auto& event : events) {
        if (auto r = injector_->inject(event); !r) warn_inject_failed(r.error());
    }
}

// ----- clipboard, files

asio::awaitable<std::expected<void, SessionError>> HostSession::pump_clipboard() {
    if (!clipboard_) co_return std::expected<void, SessionError>{};
    auto content = clipboard_->poll_external_change();
    if (!content) co_return std::expected<void, SessionError>{};
    // Copied files go only to a viewer in control: one that may only watch gets none.
    if (std::holds_alternative<platform::clipboard::ClipboardContent::Files>(*content) &&
        mode_ != SessionMode::Control) {
        log()->debug("portapapeles: el visor no tiene el control del equipo; no se le ofrecen archivos");
        co_return std::expected<void, SessionError>{};
    }
    log()->debug("portapapeles del anfitrión -> visor: {}", content->describe());
    auto offer = co_await file_clipboard_.local_changed(std::move(*content));
    if (!offer) co_return std::expected<void, SessionError>{};
    HostMsg offered = HostMsg::Clipboard{std::move(*offer)};
    auto sent = co_await send(std::move(offered));
    if (auto size = too_large(sent)) {
        // Content too large for one control message is not shared; the session goes on.
        log()->warn("portapapeles: el contenido es demasiado grande para compartirlo ({} bytes); no se envía", *size);
        co_return std::expected<void, SessionError>{};
    }
    co_return sent;
}

void HostSession::handle_refused_fs(const FsRequest& request) {
    proto::control::FsError error{proto::control::FsError::PermissionDenied{}};
    HostMsg::FsResponse response;
    if (std::holds_alternative<FsRequest::List>(request)) {
        response.reply = proto::control::FsReply::Listing{request.id(), std::unexpected(error)};
    } else {
        response.reply = proto::control::FsReply::Done{request.id(), std::unexpected(error)};
    }
    // The viewer waits for this answer: when the queue is full it waits its turn in the session.
    HostMsg answer(std::move(response));
    if (answers_.empty() && outbox_.try_send(answer) == runtime::TrySend::Sent) return;
    answers_.push_back(std::move(answer));
}

void HostSession::handle_fs_request(FsRequest request) {
    if (auto* download = std::get_if<FsRequest::Download>(&request)) {
        spawn_send_file(download->id, std::move(download->path));
        return;
    }
    tasks_->spawn(executor_, answer_fs(blocking_, std::move(request), outbox_));
}

void HostSession::spawn_send_file(std::uint32_t id, std::string path) {
    transfer::HostSend context{.blocking = blocking_, .link = link_, .outbox = outbox_};
    tasks_->spawn(executor_, transfer::host_send(id, std::move(path), std::move(context)));
}

asio::awaitable<void> HostSession::end_tasks() {
    tasks_->stop();
    co_await tasks_->join();
}

void HostSession::spawn_receive_file(transport::file::FileRecvStream stream) {
    if (mode_ == SessionMode::ViewOnly) {
        if (refused_file_.occurred(Clock::now())) {
            log()->warn("archivos: el visor sólo puede mirar; se rechaza un archivo entrante");
        }
        stream.stop();
        return;
    }
    transfer::HostReceive context{
        .blocking = blocking_,
        // Looked up again for every file: the folder may have been made or changed meanwhile.
        .download_dir = services_->download_dir ? services_->download_dir : transfer::default_download_dir(),
        .outbox = outbox_,
        .notices = file_clipboard_.notices(),
        .expected = file_clipboard_.expected(),
    };
    tasks_->spawn(executor_, transfer::host_receive(std::move(stream), std::move(context)));
}

}  // namespace quenlaris::core::host
