#pragma once
// The core object behind the C interface and the host side it runs: the direct listener's accept
// loop with its attempt caps, the task that serves one direct attempt, the serving steps shared
// with sessions that arrive by ID, and the approver with its map of pending requests.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/auth.h"
#include "core/config.h"
#include "core/host.h"
#include "core/rendezvous.h"
#include "platform/network.h"
#include "platform/power.h"
#include "ffi/types.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "transport/endpoint.h"
#include "transport/link.h"

namespace quenlaris::ffi {

class SessionBook;
class TaskSet;

// Time limits of a direct attempt; tests shorten them.
struct DirectTimings {
    // From the accepted QUIC connection to the finished Noise handshake.
    std::chrono::milliseconds noise{10000};
    // The person's time to answer an approval request (direct and by ID).
    std::chrono::milliseconds approval{60000};
};

inline constexpr std::string_view kNoiseTimeout = "directo: handshake agotó el tiempo";
inline constexpr std::string_view kHostRunning = "el anfitrión ya está en marcha";

// Bounds the direct attempts taken from the endpoint and not yet admitted (handshake, greeting,
// authentication): a few per source address and a few dozen in all, so junk cannot pile up tasks
// or flood the app with events.
class AttemptGate : public std::enable_shared_from_this<AttemptGate> {
public:
    static constexpr std::size_t kPerAddress = 4;
    static constexpr std::size_t kTotal = 64;

    // Held by one attempt until its viewer is admitted or it ends.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(std::shared_ptr<AttemptGate> gate, asio::ip::address address)
            : gate_(std::move(gate)), address_(std::move(address)) {}
        Ticket(Ticket&& other) noexcept { *this = std::move(other); }
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }
        void release() noexcept;

    private:
        std::shared_ptr<AttemptGate> gate_;
        asio::ip::address address_;
    };

    static std::shared_ptr<AttemptGate> create(std::size_t per_address = kPerAddress, std::size_t total = kTotal);

    // A ticket when the address and the whole are below their caps; nothing otherwise, and the
    // refusal is counted.
    std::optional<Ticket> try_enter(const asio::ip::address& address);
    // Refusals so far.
    std::uint64_t refusals() const;
    std::size_t in_flight() const;
    std::size_t in_flight(const asio::ip::address& address) const;

private:
    AttemptGate(std::size_t per_address, std::size_t total) : per_address_(per_address), total_(total) {}
    void leave(const asio::ip::address& address) noexcept;

    const std::size_t per_address_;
    const std::size_t total_;
    mutable std::mutex mutex_;
    std::map<asio::ip::address, std::size_t> by_address_;
    std::size_t in_flight_ = 0;
    std::uint64_t refusals_ = 0;
};

// Whether a refusal count is one that gets a warning: the first and every tenth.
inline bool worth_logging(std::uint64_t count) { return count == 1 || count % 10 == 0; }

// Pending approval requests, shared by every approver of a core (direct and by ID) so ids are
// unique across both and one answer reaches either.
struct ApprovalBook {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, quenlaris::runtime::OneShotSender<quenlaris::core::host::ApprovalAnswer>> pending;
    std::atomic<std::uint32_t> next{1};

    // Takes the next id (wrapping), first dropping the requests whose session stopped waiting; a
    // request still under a wrapped id is replaced, which closes it.
    std::uint32_t add(quenlaris::runtime::OneShotSender<quenlaris::core::host::ApprovalAnswer> answer);
    // Removes the request and sends the answer; an unknown id does nothing.
    void resolve(std::uint32_t id, quenlaris::core::host::ApprovalAnswer answer);
    std::size_t size();
};

// The host session's approver: a one-shot on `executor`, an id from the book, then
// QL_HOST_APPROVAL_REQUESTED with "fingerprint LF cleaned caller" and the id.
core::host::Approver make_approver(std::shared_ptr<ApprovalBook> book, quenlaris::runtime::Executor executor,
                                   SendDelegate delegate);

// The admitted sessions of a core (direct and by ID), so the person at the host can end them.
class AdmittedSessions {
public:
    // Records an admitted session; the id removes it.
    std::uint64_t add(std::string fingerprint,
                      quenlaris::runtime::Sender<proto::control::DisconnectReason> end);
    void remove(std::uint64_t id);
    // Forgets every session (the core goes: its channels must go while their runtime runs).
    void clear();
    // Ends every session of the viewer with `fingerprint` (none: every session) with `reason`;
    // how many were told.
    std::size_t end(std::optional<std::string_view> fingerprint, proto::control::DisconnectReason reason);

private:
    struct Entry {
        std::string fingerprint;
        quenlaris::runtime::Sender<proto::control::DisconnectReason> end;
    };
    std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 1;
};

// The QlDisconnect code of a session's end: the reason's own number, NoDisplay 8, an error 5.
std::uint32_t disconnect_code(const core::host::ServeResult& result);

// A new number for a connection attempt (the `connection` of its host events): never 0, unique
// in the process until it wraps.
std::uint32_t next_attempt();

// What serving a link shares with the core: the admitted sessions, the attempt's place at the
// listener (none for sessions by ID), given back once the viewer is admitted or gone, and the
// attempt's number, which every event of the attempt carries.
struct ServeContext {
    std::shared_ptr<AdmittedSessions> admitted;
    std::shared_ptr<AttemptGate::Ticket> ticket;
    std::uint32_t connection = 0;
};

// The steps from a link whose handshake is done: the session, PEER_AUTHENTICATED once its viewer
// is admitted (it is then listed in `context.admitted` until it ends), the end logged, ERROR for a
// session error when `report_errors`, then PEER_DISCONNECTED. `path` names the way the viewer came
// in the log ("directo por IP").
asio::awaitable<void> serve_link(std::shared_ptr<const core::host::Host> host, transport::link::Link link,
                                 SendDelegate delegate, std::string_view path, bool report_errors,
                                 ServeContext context);

// One direct attempt: PEER_CONNECTED, QUIC accept, the Noise handshake within the limit, then
// serve_link, which gives the ticket back once the viewer is admitted.
asio::awaitable<void> serve_one(std::shared_ptr<transport::Incoming> incoming,
                                std::shared_ptr<const core::host::Host> host, SendDelegate delegate,
                                ServeContext context, DirectTimings timings);

// Serves each session the manager's incoming channel yields (sessions by ID) with serve_link as a
// detached task kept in `tasks`; ends when the channel closes (rendezvous stopped), the serving
// tasks going on.
asio::awaitable<void> incoming_loop(std::shared_ptr<core::rendezvous::RendezvousManager> manager,
                                    std::shared_ptr<const core::host::Host> host, SendDelegate delegate,
                                    std::shared_ptr<TaskSet> tasks, std::shared_ptr<AdmittedSessions> admitted);

// Takes attempts until the endpoint closes: over the caps an attempt is refused and reports
// nothing; otherwise it gets a detached serve_one task.
class TaskSet;
asio::awaitable<void> accept_loop(transport::Endpoint endpoint, std::shared_ptr<const core::host::Host> host,
                                  SendDelegate delegate, std::shared_ptr<AttemptGate> gate, DirectTimings timings,
                                  std::shared_ptr<TaskSet> tasks, std::shared_ptr<AdmittedSessions> admitted);

// The serving tasks of a core, so that freeing the core can end them while its workers still
// run (a task's frame torn down with a stopped runtime would touch channels already gone).
class TaskSet {
public:
    void add(quenlaris::runtime::TaskHandle task);
    // Aborts every task and waits for each to unwind, at most `limit` in all.
    void end_all(const quenlaris::runtime::Executor& executor, std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::vector<quenlaris::runtime::TaskHandle> tasks_;
};

// The running direct listener.
struct RunningHost {
    transport::Endpoint endpoint;
    quenlaris::runtime::TaskHandle accept_loop;
    std::uint16_t port = 0;
};

}  // namespace quenlaris::ffi

// The core object. Fields are released in the order listed, the runtime first.
struct QlCore {
    static std::expected<std::unique_ptr<QlCore>, std::string> create(const std::optional<std::string_view>& directory);
    ~QlCore();

    // The bound port, or the failure text.
    std::expected<std::uint16_t, std::string> host_start(std::uint16_t port, quenlaris::ffi::SendDelegate delegate);
    void host_stop();
    void resolve_approval(std::uint32_t id, quenlaris::core::host::ApprovalAnswer answer) { approvals->resolve(id, answer); }
    // Ends the admitted sessions of one viewer (none: all) as revoked by the host; how many.
    std::size_t disconnect(std::optional<std::string_view> fingerprint);
    quenlaris::core::host::Approver make_approver(quenlaris::ffi::SendDelegate delegate);
    // A host for one way in (the direct listener, sessions by ID): its own identity from the stored
    // secret, the device's name and system, the shared policy, the approver on `delegate`.
    std::shared_ptr<const quenlaris::core::host::Host> make_host(quenlaris::ffi::SendDelegate delegate);

    // Rendezvous by device ID. Start fails with kRendezvousRunning while a main manager runs;
    // otherwise it answers the ID known at the end of the start (0 when none).
    std::expected<std::uint32_t, std::string> rendezvous_start(quenlaris::ffi::SendDelegate delegate);
    // Stops the main manager and everything it started; nothing when none runs.
    void rendezvous_stop();
    // The same, under the name provisioning uses; safe to call when none runs.
    void stop_rendezvous() { rendezvous_stop(); }
    void query_presence(std::vector<quenlaris::proto::id::DeviceId> ids);
    // Parses, stores and saves the extra servers, then hands them to the running manager.
    std::expected<void, std::string> set_extra_servers(std::optional<std::string_view> text);
    std::string extra_servers_json();
    // The main server rendezvous_start would use (its text with any pin), "" when none is given.
    std::string rendezvous_server();
    // Forgets (no key) or replaces the key remembered for a device ID, and saves.
    std::expected<void, std::string> set_known_host(std::uint32_t id, std::optional<std::string_view> key);
    std::shared_ptr<quenlaris::core::rendezvous::RendezvousManager> rendezvous_manager();

    // The copy of the session password, wiped when replaced.
    void set_session_password(std::string password);
    std::string session_password();

    std::unique_ptr<quenlaris::runtime::Runtime> runtime;
    quenlaris::core::config::ConfigHandle config;
    quenlaris::core::auth::PolicyHandle policy;
    std::mutex password_mutex;
    std::string password_copy;
    // Held across a whole start and a whole stop, so two starts give one listener.
    std::mutex host_mutex;
    std::optional<quenlaris::ffi::RunningHost> host;
    quenlaris::core::host::HostInfo info;
    std::mutex rendezvous_mutex;
    std::shared_ptr<quenlaris::core::rendezvous::RendezvousManager> rendezvous;
    // Held across a whole rendezvous start, so two starts give one manager.
    std::mutex rendezvous_start_mutex;
    std::atomic<bool> rendezvous_started{false};
    // While rendezvous runs: a wake from sleep reconnects it (logind); the bus for tests.
    std::optional<std::string> sleep_bus;
    std::unique_ptr<quenlaris::platform::power::SleepWatcher> sleep_watcher;  // under rendezvous_mutex
    // While rendezvous runs: a route or address change has the network checked at once.
    std::unique_ptr<quenlaris::platform::network::RouteWatcher> route_watcher;  // under rendezvous_mutex
    // Durations and network view of the managers (tests shorten and fake them).
    quenlaris::core::rendezvous::Seams rendezvous_seams;
    std::shared_ptr<quenlaris::ffi::ApprovalBook> approvals;
    std::shared_ptr<quenlaris::ffi::AdmittedSessions> admitted = std::make_shared<quenlaris::ffi::AdmittedSessions>();
    std::shared_ptr<quenlaris::ffi::TaskSet> tasks = std::make_shared<quenlaris::ffi::TaskSet>();
    // The viewer sessions opened from this core, released before its runtime stops.
    std::shared_ptr<quenlaris::ffi::SessionBook> sessions;
    quenlaris::ffi::DirectTimings timings;
};
