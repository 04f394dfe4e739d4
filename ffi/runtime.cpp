#include "ffi/runtime.h"

#include <sodium.h>

#include <system_error>

#include "core/diag.h"
#include "core/direct.h"
#include "core/session_error.h"
#include "ffi/session.h"
#include "ffi/strings.h"
#include "proto/control.h"

namespace quenlaris::ffi {

namespace {

std::shared_ptr<spdlog::logger> log() { return core::diag::logger("quenlaris_ffi::runtime"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attempt caps

AttemptGate::Ticket& AttemptGate::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
        address_ = other.address_;
        other.gate_.reset();
    }
    return *this;
}

void AttemptGate::Ticket::release() noexcept {
    if (gate_) gate_->leave(address_);
    gate_.reset();
}

std::shared_ptr<AttemptGate> AttemptGate::create(std::size_t per_address, std::size_t total) {
    return std::shared_ptr<AttemptGate>(new AttemptGate(per_address, total));
}

std::optional<AttemptGate::Ticket> AttemptGate::try_enter(const asio::ip::address& address) {
    {
        std::lock_guard lock(mutex_);
        auto& mine = by_address_[address];
        if (in_flight_ < total_ && mine < per_address_) {
            ++mine;
            ++in_flight_;
            return Ticket(shared_from_this(), address);
        }
        if (mine == 0) by_address_.erase(address);
        ++refusals_;
    }
    return std::nullopt;
}

void AttemptGate::leave(const asio::ip::address& address) noexcept {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(address);
    if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
    --in_flight_;
}

std::uint64_t AttemptGate::refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
}

std::size_t AttemptGate::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

std::size_t AttemptGate::in_flight(const asio::ip::address& address) const {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------
// Approvals

std::uint32_t ApprovalBook::add(quenlaris::runtime::OneShotSender<core::host::ApprovalAnswer> answer) {
    const std::uint32_t id = next.fetch_add(1);
    std::lock_guard lock(mutex);
    // Requests whose session stopped waiting (time limit, session gone) can never be answered.
    std::erase_if(pending, [](const auto& entry) { return entry.second.is_closed(); });
    pending.insert_or_assign(id, std::move(answer));
    return id;
}

void ApprovalBook::resolve(std::uint32_t id, core::host::ApprovalAnswer given) {
    std::optional<quenlaris::runtime::OneShotSender<core::host::ApprovalAnswer>> answer;
    {
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return;
        answer.emplace(std::move(it->second));
        pending.erase(it);
    }
    answer->send(given);  // a session that stopped waiting drops it
}

std::size_t ApprovalBook::size() {
    std::lock_guard lock(mutex);
    return pending.size();
}

core::host::Approver make_approver(std::shared_ptr<ApprovalBook> book, quenlaris::runtime::Executor executor,
                                   SendDelegate delegate) {
    return [book = std::move(book), executor = std::move(executor),
            delegate = std::move(delegate)](core::host::ApprovalRequest request) {
        auto [answer, waiting] = quenlaris::runtime::oneshot<core::host::ApprovalAnswer>(executor);
        const std::uint32_t id = book->add(std::move(answer));
        // The map's mutex is free again: the app may answer from inside the callback.
        delegate->emit(QL_HOST_APPROVAL_REQUESTED, approval_text(request.fingerprint, request.caller), id,
                       request.connection);
        return std::move(waiting);
    };
}

// ---------------------------------------------------------------------------------------------
// Serving

std::uint32_t next_attempt() {
    static std::atomic<std::uint32_t> next{1};
    std::uint32_t number = next.fetch_add(1);
    while (number == 0) number = next.fetch_add(1);
    return number;
}

std::uint32_t disconnect_code(const core::host::ServeResult& result) {
    using proto::control::DisconnectReason;
    if (!result) return QL_DISCONNECT_INTERNAL;
    if (*result == DisconnectReason::NoDisplay) return QL_DISCONNECT_NO_DISPLAY;
    return static_cast<std::uint32_t>(*result);
}

std::uint64_t AdmittedSessions::add(std::string fingerprint,
                                    quenlaris::runtime::Sender<proto::control::DisconnectReason> end) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_++;
    entries_.emplace(id, Entry{std::move(fingerprint), std::move(end)});
    return id;
}

void AdmittedSessions::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

void AdmittedSessions::clear() {
    std::map<std::uint64_t, Entry> gone;
    std::lock_guard lock(mutex_);
    gone.swap(entries_);
}

std::size_t AdmittedSessions::end(std::optional<std::string_view> fingerprint,
                                  proto::control::DisconnectReason reason) {
    std::size_t told = 0;
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
        if (fingerprint && entry.fingerprint != *fingerprint) continue;
        // A session that already ends, or was told once, takes nothing more: that still counts.
        const auto sent = entry.end.try_send(reason);
        if (sent == quenlaris::runtime::TrySend::Sent || sent == quenlaris::runtime::TrySend::Full) ++told;
    }
    return told;
}

asio::awaitable<void> serve_link(std::shared_ptr<const core::host::Host> host, transport::link::Link link,
                                 SendDelegate delegate, std::string_view path, bool report_errors,
                                 ServeContext context) {
    const std::string fingerprint = link.handle.peer().fingerprint().str();
    log()->info("sesión: visor {} conectado ({})", fingerprint, path);
    auto executor = co_await asio::this_coro::executor;
    auto [end_tx, end_rx] = quenlaris::runtime::channel<proto::control::DisconnectReason>(executor, 1);
    // Filled on the session's strand when the viewer is admitted; the entry goes with this frame,
    // also when the task is aborted.
    auto listed = std::make_shared<std::optional<std::uint64_t>>();
    struct Unlist {
        std::shared_ptr<AdmittedSessions> admitted;
        std::shared_ptr<std::optional<std::uint64_t>> listed;
        ~Unlist() {
            if (admitted && *listed) admitted->remove(**listed);
        }
    } unlist{context.admitted, listed};
    const std::uint32_t connection = context.connection;
    core::host::ServeHooks hooks;
    hooks.end = std::move(end_rx);
    hooks.connection = connection;
    hooks.admitted = [listed, delegate, fingerprint, context, end = std::move(end_tx)](const std::string& caller) {
        // The place at the listener is given back before anything is reported, so a caller that
        // hears of the admission finds it free.
        if (context.ticket) context.ticket->release();
        if (context.admitted) *listed = context.admitted->add(fingerprint, end);
        log()->info("sesión: visor {} admitido", fingerprint);
        // The name first, so the row the admission makes is named whichever way the viewer came
        // in: only an approval request carried it before.
        delegate->emit(QL_HOST_PEER_NAMED, approval_text(fingerprint, caller), 0, context.connection);
        delegate->emit(QL_HOST_PEER_AUTHENTICATED, fingerprint, 0, context.connection);
    };
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await host->serve(std::move(link), std::move(hooks));
    if (context.admitted && *listed) context.admitted->remove(**listed);
    listed->reset();
    if (context.ticket) context.ticket->release();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    if (result) {
        log()->info("sesión: visor {} desconectado tras {}s ({})", fingerprint, seconds,
                    proto::control::to_string(*result));
    } else {
        const std::string text = core::session_error::to_string(result.error());
        log()->warn("sesión: visor {} desconectado tras {}s por error: {}", fingerprint, seconds, text);
        if (report_errors) delegate->emit(QL_HOST_ERROR, text, 0, connection);
    }
    delegate->emit(QL_HOST_PEER_DISCONNECTED, fingerprint, disconnect_code(result), connection);
}

asio::awaitable<void> serve_one(std::shared_ptr<transport::Incoming> incoming,
                                std::shared_ptr<const core::host::Host> host, SendDelegate delegate,
                                ServeContext context, DirectTimings timings) {
    auto& ticket = context.ticket;
    const std::uint32_t number = context.connection;
    delegate->emit(QL_HOST_PEER_CONNECTED, address_text(incoming->remote_address()), 0, number);
    auto connection = co_await incoming->accept();
    incoming.reset();
    if (!connection) {
        ticket->release();
        delegate->emit(QL_HOST_ERROR, transport::to_string(connection.error()), 0, number);
        co_return;
    }
    auto handshake = transport::link::accept(*connection, host->identity(), transport::link::ControlLimits::unadmitted());
    auto linked = co_await quenlaris::runtime::with_timeout(timings.noise, std::move(handshake));
    if (!linked || !*linked) {
        // The place is given back before anything is reported, so a caller that hears of the
        // end finds it free.
        ticket->release();
    }
    if (!linked) {
        connection->close(0, "handshake");
        delegate->emit(QL_HOST_ERROR, kNoiseTimeout, 0, number);
        co_return;
    }
    if (!*linked) {
        delegate->emit(QL_HOST_ERROR, transport::to_string(linked->error()), 0, number);
        co_return;
    }
    connection = {};
    transport::link::Link link = std::move(**linked);
    linked.reset();
    co_await serve_link(std::move(host), std::move(link), std::move(delegate), "directo por IP", true,
                        std::move(context));
}

asio::awaitable<void> incoming_loop(std::shared_ptr<core::rendezvous::RendezvousManager> manager,
                                    std::shared_ptr<const core::host::Host> host, SendDelegate delegate,
                                    std::shared_ptr<TaskSet> tasks, std::shared_ptr<AdmittedSessions> admitted) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto next = manager->next_incoming();
        auto session = co_await std::move(next);
        if (!session) co_return;
        auto link = std::make_shared<transport::link::Link>(std::move(session->link));
        session.reset();
        // A session by ID was admitted by its handshake alone: no PEER_CONNECTED before it and
        // no ERROR at its end, only the end's code.
        auto body = [host, link, delegate, admitted]() -> asio::awaitable<void> {
            ServeContext context{admitted, nullptr, next_attempt()};
            co_await serve_link(host, std::move(*link), delegate, "por ID", false, std::move(context));
        };
        auto task = quenlaris::runtime::spawn(executor, std::move(body));
        if (tasks) tasks->add(std::move(task));
    }
}

void TaskSet::add(quenlaris::runtime::TaskHandle task) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const auto& t) { return t.is_finished(); });
    tasks_.push_back(std::move(task));
}

void TaskSet::end_all(const quenlaris::runtime::Executor& executor, std::chrono::milliseconds limit) {
    std::vector<quenlaris::runtime::TaskHandle> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (const auto& t : tasks) t.abort();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& t : tasks) {
        auto joined = asio::co_spawn(executor, t.join(), asio::use_future);
        joined.wait_until(deadline);
    }
}

asio::awaitable<void> accept_loop(transport::Endpoint endpoint, std::shared_ptr<const core::host::Host> host,
                                  SendDelegate delegate, std::shared_ptr<AttemptGate> gate, DirectTimings timings,
                                  std::shared_ptr<TaskSet> tasks, std::shared_ptr<AdmittedSessions> admitted) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto incoming = co_await endpoint.accept();
        if (!incoming) co_return;
        const auto from = incoming->remote_address();
        auto ticket = gate->try_enter(from.address());
        if (!ticket) {
            incoming->refuse();
            const auto count = gate->refusals();
            if (worth_logging(count)) {
                log()->warn("conexión directa: demasiados intentos sin autenticar (de {}); se rechaza ({} rechazados)",
                            address_text(from), count);
            }
            continue;
        }
        auto attempt = std::make_shared<transport::Incoming>(std::move(*incoming));
        auto held = std::make_shared<AttemptGate::Ticket>(std::move(*ticket));
        auto body = [attempt, host, delegate, held, timings, admitted]() -> asio::awaitable<void> {
            ServeContext context{admitted, held, next_attempt()};
            co_await serve_one(attempt, host, delegate, std::move(context), timings);
        };
        auto task = quenlaris::runtime::spawn(executor, std::move(body));
        if (tasks) tasks->add(std::move(task));
    }
}

}  // namespace quenlaris::ffi

// ---------------------------------------------------------------------------------------------
// The core object

namespace ffi = quenlaris::ffi;
namespace config = quenlaris::core::config;
namespace auth = quenlaris::core::auth;

std::expected<std::unique_ptr<QlCore>, std::string> QlCore::create(const std::optional<std::string_view>& directory) {
    auto core = std::make_unique<QlCore>();
    try {
        core->runtime = std::make_unique<quenlaris::runtime::Runtime>();
    } catch (const std::system_error& e) {
        return std::unexpected("no se pudo crear el runtime: " + std::string(e.code().message()));
    }
    const std::filesystem::path dir = directory ? std::filesystem::path(std::string(*directory))
                                                : config::Config::default_dir();
    auto loaded = config::Config::load_or_create(dir);
    if (!loaded) return std::unexpected(loaded.error().message());
    auto policy = loaded->access_policy();
    auto password = policy.rotate_session_password();
    if (!password) return std::unexpected(quenlaris::crypto::password::to_string(password.error()));
    core->config = std::make_shared<config::SharedConfig>(std::move(*loaded));
    core->policy = std::make_shared<auth::SharedPolicy>(std::move(policy));
    core->set_session_password(std::move(*password));
    core->info = quenlaris::core::host::HostInfo::detect();
    core->approvals = std::make_shared<ffi::ApprovalBook>();
    core->sessions = std::make_shared<ffi::SessionBook>();
    return core;
}

QlCore::~QlCore() {
    // The runtime goes first: every task ends and every worker is joined before the fields the
    // tasks share are released. Serving tasks are ended while the workers still run, so each
    // unwinds through its own code.
    if (runtime) {
        // Rendezvous first: its status callback must not run once the core is gone.
        const bool had_rendezvous = rendezvous_started.load();
        rendezvous_stop();
        // Handles the app still holds keep nothing of the runtime past this point.
        if (sessions) sessions->release_all();
        tasks->end_all(runtime->executor(), std::chrono::seconds(10));
        // A rendezvous connection's loop ends its frame reader as it goes; the reader unwinds
        // right after, on a worker, and is given that moment before the workers stop.
        if (had_rendezvous) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // So do the admitted sessions' end channels.
        if (admitted) admitted->clear();
        if (approvals) {
            // Unanswered requests go while the channels' executor still runs.
            std::lock_guard lock(approvals->mutex);
            approvals->pending.clear();
        }
        runtime->shutdown();
    }
    runtime.reset();
    if (!password_copy.empty()) sodium_memzero(password_copy.data(), password_copy.size());
}

void QlCore::set_session_password(std::string password) {
    std::lock_guard lock(password_mutex);
    if (!password_copy.empty()) sodium_memzero(password_copy.data(), password_copy.size());
    password_copy = std::move(password);
}

std::string QlCore::session_password() {
    std::lock_guard lock(password_mutex);
    return password_copy;
}

quenlaris::core::host::Approver QlCore::make_approver(ffi::SendDelegate delegate) {
    return ffi::make_approver(approvals, runtime->executor(), std::move(delegate));
}

std::shared_ptr<const quenlaris::core::host::Host> QlCore::make_host(ffi::SendDelegate delegate) {
    std::optional<quenlaris::crypto::identity::Identity> identity;
    {
        std::lock_guard config_lock(config->mutex);
        identity.emplace(quenlaris::crypto::identity::Identity::from_secret(config->config.identity.secret()));
    }
    namespace h = quenlaris::core::host;
    h::Host built = h::Host::with_shared_policy(std::move(*identity), info, policy);
    built = h::Host::with_approver(std::move(built), make_approver(std::move(delegate)));
    h::HostServices services;
    services.blocking = &runtime->blocking_pool();
    services.timings.approval = timings.approval;
    built = h::Host::with_services(std::move(built), std::move(services));
    return std::make_shared<const h::Host>(std::move(built));
}

std::expected<std::uint16_t, std::string> QlCore::host_start(std::uint16_t port, ffi::SendDelegate delegate) {
    std::uint16_t bound = 0;
    {
        std::lock_guard lock(host_mutex);
        if (host) return std::unexpected(std::string(ffi::kHostRunning));
        // On [::] (IPv4 too); a taken port falls back to any free one with a warning, port 0 does not retry.
        auto opened = quenlaris::core::direct::server_endpoint(runtime->executor(), port);
        if (!opened) return std::unexpected(quenlaris::transport::to_string(opened.error()));
        quenlaris::transport::Endpoint endpoint = std::move(opened->endpoint);
        bound = opened->port;

        auto shared = make_host(delegate);

        auto loop = [endpoint, shared, delegate, gate = ffi::AttemptGate::create(), timings = timings,
                     tasks = tasks, admitted = admitted]() -> asio::awaitable<void> {
            co_await ffi::accept_loop(endpoint, shared, delegate, gate, timings, tasks, admitted);
        };
        auto task = quenlaris::runtime::spawn(runtime->executor(), std::move(loop));
        tasks->add(task);
        host = ffi::RunningHost{std::move(endpoint), std::move(task), bound};
    }
    // Outside the lock, so the callback may stop the listener at once.
    delegate->emit(QL_HOST_LISTENING, std::nullopt, bound);
    return bound;
}

std::size_t QlCore::disconnect(std::optional<std::string_view> fingerprint) {
    return admitted->end(fingerprint, quenlaris::proto::control::DisconnectReason::HostRevoked);
}

void QlCore::host_stop() {
    std::lock_guard lock(host_mutex);
    if (!host) return;
    host->endpoint.close(0, "stop");
    host->accept_loop.abort();
    host.reset();
}
