#pragma once
// Staying reachable by device ID: one RendezvousManager per rendezvous server keeps this machine
// registered (supervision with back-off, network, liveness and suspension watchdogs), answers
// presence questions and runs the extra servers; plus reachability's injectable view of time and
// of the network, and what connecting by ID needs of the place where first-contact host keys are
// kept.
//
// Sources: rendezvous.cpp (status, small functions), rendezvous_manager.cpp (the manager's state
// and operations), rendezvous_supervise.cpp (registration and event dispatch),
// rendezvous_watchdogs.cpp, rendezvous_extras.cpp (extra servers), rendezvous_incoming.cpp (the
// host's side of a pairing), rendezvous_connect.cpp (connecting by ID).

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "crypto/identity.h"
#include "proto/id.h"
#include "runtime/channel.h"
#include "runtime/held_receiver.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "transport/endpoint.h"
#include "transport/link.h"
#include "transport/punch.h"
#include "transport/signaling.h"

namespace quenlaris::core::rendezvous {

using namespace std::chrono_literals;

// Every duration of staying reachable and connecting by ID, in one place, so tests can run in
// seconds. The defaults are the product's values; transport-level code takes the ones it needs
// as parameters and the rendezvous manager passes these down.
struct Timings {
  // Registration attempt limit: the first three attempts, then every later one.
  std::chrono::nanoseconds attempt_limit_first = 3s;
  std::chrono::nanoseconds attempt_limit_later = 10s;
  int attempts_with_first_limit = 3;
  // Back-off: the unit doubles per failed attempt up to the cap.
  std::chrono::nanoseconds backoff_unit = 1s;
  std::chrono::nanoseconds backoff_cap = 30s;
  std::chrono::nanoseconds no_network_poll = 2s;
  std::chrono::nanoseconds network_check = 2s;
  std::chrono::nanoseconds liveness_interval = 30s;
  std::chrono::nanoseconds liveness_grace = 10s;
  std::chrono::nanoseconds suspension_tick = 5s;
  std::chrono::nanoseconds suspension_gap = 20s;
  // The message loop's keep-alive.
  std::chrono::nanoseconds keep_alive = 10s;
  // The rendezvous connection's QUIC settings.
  std::chrono::nanoseconds rendezvous_idle_timeout = 15s;
  std::chrono::nanoseconds rendezvous_quic_keep_alive = 5s;
  // Direct path when the server offered a relay, and when it did not.
  std::chrono::nanoseconds direct_window_with_relay = 3s;
  std::chrono::nanoseconds direct_window_without_relay = 8s;
  std::chrono::nanoseconds punch_round = 250ms;
  // The host's direct path for a pairing (dialling and accepting).
  std::chrono::nanoseconds incoming_window = 8s;
  // An attempt on the manager's endpoint that no pairing waits for is held this long (its
  // pairing may register a moment later), then refused.
  std::chrono::nanoseconds unclaimed_grace = 1s;
  std::chrono::nanoseconds relay_bind_window = 5s;
  std::chrono::nanoseconds relay_bind_resend = 200ms;
  std::chrono::nanoseconds relay_accept = 8s;
  // How often a relayed connection renews its proof to the relay.
  std::chrono::nanoseconds relay_renew = 15s;
  std::chrono::nanoseconds session_handshake = 10s;
  std::chrono::nanoseconds pairing_wait = 10s;
  std::chrono::nanoseconds registration_wait = 8s;
  std::chrono::nanoseconds no_signaling_wait = 5s;
  std::chrono::nanoseconds no_signaling_poll = 100ms;
};

// The outbound-address probe and the wall clock, both replaceable (a network change, a
// suspension).
struct Net {
  std::function<std::optional<asio::ip::address>()> outbound_ip;
  std::function<std::chrono::system_clock::time_point()> now;

  // transport::reach::outbound_ip() (QUENLARIS_OUTBOUND_PROBE, else the build setting
  // QL_OUTBOUND_PROBE) and the system clock.
  static Net system();
};

// What the first-contact store holds for one device ID: nothing, a key, or an entry that cannot
// be read (which is never taken for a first contact: that would let any key in and overwrite it).
struct KnownKey {
  enum class State { None, Known, Unreadable };
  State state = State::None;
  std::optional<crypto::identity::PublicKey> key;  // with Known

  static KnownKey none() { return {}; }
  static KnownKey known(const crypto::identity::PublicKey& k) { return {State::Known, k}; }
  static KnownKey unreadable() { return {State::Unreadable, std::nullopt}; }
  bool operator==(const KnownKey&) const = default;
};

// Trust on first use: connecting by ID asks `known_key` as soon as the rendezvous server names
// the host's key and refuses a different one (or an unreadable entry) before opening any path;
// after every successful connection it calls `remember` with the key the host proved.
class KnownHosts {
public:
  virtual ~KnownHosts() = default;
  virtual KnownKey known_key(proto::id::DeviceId id) = 0;
  virtual void remember(proto::id::DeviceId id, const crypto::identity::PublicKey& key) = 0;
};

using proto::id::DeviceId;
using asio::ip::udp;
namespace signaling = transport::signaling;

inline constexpr std::string_view kLogArea = "quenlaris_core::rendezvous";
inline constexpr std::size_t kQueue = 8;  // incoming sessions, outgoing signals

// Fixed texts of the status.
inline constexpr std::string_view kNoNetwork = "este equipo no tiene red";
inline constexpr std::string_view kConnectionLost = "se perdió la conexión con el servidor";
inline constexpr std::string_view kStopped = "parado";
inline constexpr std::string_view kIdTaken = "el ID guardado pertenece a otro equipo";

// ---- status and presence ----

struct RendezvousStatus {
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Registered {
    DeviceId id;
    bool operator==(const Registered&) const = default;
  };
  struct Disconnected {
    std::string error;
    std::uint32_t attempts = 0;
    bool operator==(const Disconnected&) const = default;
  };
  std::variant<Connecting, Registered, Disconnected> value;

  static RendezvousStatus connecting() { return {Connecting{}}; }
  static RendezvousStatus registered(DeviceId id) { return {Registered{id}}; }
  static RendezvousStatus disconnected(std::string error, std::uint32_t attempts) {
    return {Disconnected{std::move(error), attempts}};
  }
  bool is_connecting() const { return std::holds_alternative<Connecting>(value); }
  std::optional<DeviceId> registered_id() const {
    if (auto* r = std::get_if<Registered>(&value)) return r->id;
    return std::nullopt;
  }
  const Disconnected* disconnected() const { return std::get_if<Disconnected>(&value); }
  bool operator==(const RendezvousStatus&) const = default;
};
// "Connecting", "Registered(DeviceId(123456789))", "Disconnected { error: \"…\", attempts: 2 }".
std::string debug_string(const RendezvousStatus& status);

struct PresenceState {
  std::optional<std::chrono::steady_clock::time_point> last_confirmed;
  std::set<DeviceId> online;
  bool answered = false;
  void reset() {
    last_confirmed.reset();
    online.clear();
    answered = false;
  }
};

// ---- channel items ----

// A session that arrived by ID: a link whose responder handshake has succeeded.
struct IncomingSession {
  transport::link::Link link;
};

// What the dispatch hands to a connection by ID in progress.
struct OutgoingSignal {
  struct Punch {
    signaling::PeerRendezvous peer;
  };
  struct Error {
    proto::rendezvous::RendezvousError code;
  };
  struct Disconnected {};
  std::variant<Punch, Error, Disconnected> value;
};

class RendezvousManager;

// Takes a pairing in which this machine answers (a responder punch) and runs its incoming
// connection; started as a task of its own per punch, several at once.
using PunchHandler = std::function<asio::awaitable<void>(std::shared_ptr<RendezvousManager> manager,
                                                         signaling::PeerRendezvous peer,
                                                         runtime::Sender<IncomingSession> incoming)>;
// Logs the punch at debug level and drops it.
PunchHandler drop_punches();
// Runs the pairing's incoming connection (accept_incoming) and hands a link that opened to the
// incoming channel, waiting for room; a closed channel drops it.
PunchHandler serve_punches();

// Incoming pairings one manager runs at once; further responder punches are dropped.
inline constexpr int kMaxIncomingTasks = 4;

// What a manager takes from outside besides its server: durations, the network and clock view,
// the responder-punch handler.
struct Seams {
  Timings timings;
  Net net = Net::system();
  PunchHandler on_punch = serve_punches();
};

// ---- small functions ----

// The server text ("host:port", "[v6]:port") resolved on the blocking pool, in the resolver's
// order, or "no se pudo resolver «{}»: {}".
asio::awaitable<std::expected<std::vector<udp::endpoint>, std::string>> resolve(asio::thread_pool& pool,
                                                                               std::string server);
// min(unit × 2^(max(n,1)−1), cap) plus a jitter below a quarter of it taken from the sub-second
// nanoseconds of `now`.
std::chrono::nanoseconds backoff_for(std::uint32_t n, const Timings& timings, std::chrono::system_clock::time_point now);
// [outbound_ip:port], or [] when there is no outbound address.
std::vector<udp::endpoint> local_candidates_for(std::uint16_t port, const Net& net = Net::system());

// ---- connecting by ID ----

// Why a connection by ID failed; the display text is what the user sees.
struct ConnectByIdError {
  enum class Kind { TargetOffline, IdentityMismatch, NoPath, Rejected, Handshake, NotConnected, NotPaired };
  Kind kind = Kind::NotConnected;
  std::string known;    // IdentityMismatch: the remembered key's fingerprint ("ilegible" when unreadable)
  std::string offered;  // IdentityMismatch: the offered key's fingerprint
  proto::rendezvous::RendezvousError code = proto::rendezvous::RendezvousError::Internal;  // Rejected
  std::string text;     // Handshake
  std::string offered_key;  // IdentityMismatch: the offered key's text, for a deliberate replacement

  static ConnectByIdError of(Kind k) { return ConnectByIdError{k}; }
  static ConnectByIdError mismatch(std::string known, std::string offered) {
    return ConnectByIdError{Kind::IdentityMismatch, std::move(known), std::move(offered)};
  }
  static ConnectByIdError rejected(proto::rendezvous::RendezvousError code) {
    ConnectByIdError e{Kind::Rejected};
    e.code = code;
    return e;
  }
  static ConnectByIdError handshake(std::string text) {
    ConnectByIdError e{Kind::Handshake};
    e.text = std::move(text);
    return e;
  }
};
std::string to_string(const ConnectByIdError& error);

inline constexpr std::string_view kUnreadableKey = "ilegible";

// The host's side of a pairing (a responder punch): the direct path (dialling the viewer's
// candidates from the manager's endpoint while taking the attempts from their IPs) and, with a
// relay offer, the relay path at the same time; the first handshaken link wins. The punch's key
// is not checked here: the host session's admission decides.
asio::awaitable<std::optional<transport::link::Link>> accept_incoming(signaling::PeerRendezvous peer,
                                                                      transport::Endpoint endpoint,
                                                                      std::shared_ptr<const crypto::identity::Identity> identity,
                                                                      std::shared_ptr<RendezvousManager> manager);

// ---- the manager's tasks ----

// Keeps the manager registered until aborted by its stop.
asio::awaitable<void> supervise(std::shared_ptr<RendezvousManager> manager, runtime::Sender<IncomingSession> incoming,
                                runtime::Sender<OutgoingSignal> outgoing);
// Each ends at its first tick after the manager is gone or stopped.
asio::awaitable<void> network_watchdog(std::weak_ptr<RendezvousManager> manager);
asio::awaitable<void> liveness_watchdog(std::weak_ptr<RendezvousManager> manager);
asio::awaitable<void> suspension_watchdog(std::weak_ptr<RendezvousManager> manager);

// ---- extra servers ----

// One rendezvous server as a person gives it (settings, QUENLARIS_RENDEZVOUS, the command line,
// each extra server): "host:port", optionally followed after white space by the 64 hexadecimal
// digits of the key fingerprint quenlaris-rendezvous prints at start. With the pin, every
// connection to that server insists on that key. Its text is the address, a blank and the pin.
struct ServerEntry {
  std::string address;
  std::optional<std::array<std::uint8_t, 32>> pin;
  std::string text() const;
};

inline constexpr std::string_view kNoServerGiven = "no se indicó ningún servidor";

// The user's list: pieces cut at Unicode white space and commas, trimmed, lowercased,
// "host:port" with the port 1..65535 (one leading '+' kept), no "/", "@", "?", "#" in the host,
// each optionally followed by its fingerprint; a server given twice is kept once. The result's
// texts are ServerEntry texts; or the failure text naming the first bad piece.
std::expected<std::vector<std::string>, std::string> parse_server_list(std::string_view text);
// Exactly one server of that form, or the failure text.
std::expected<ServerEntry, std::string> parse_server(std::string_view text);
// Whether two server texts name the same server: the same host, case-folded (brackets around an
// IPv6 address aside), and the same port number; a pin plays no part. Texts that do not parse are
// the same only when equal. Two managers of one machine on one server knock each other off; other
// names of one address ("localhost" and "127.0.0.1") are found once resolved
// (`RendezvousManager::repeated_by`).
bool same_server(std::string_view a, std::string_view b);
// "198.51.100.1:3478", "[2001:db8::1]:3478".
std::string address_text(const udp::endpoint& address);
// The pin as quenlaris-rendezvous prints it: 64 lowercase hexadecimal digits.
std::string pin_text(const std::array<std::uint8_t, 32>& pin);

struct ExtraServer {
  std::string server;
  RendezvousStatus status;
};

// The settings pane's view: [{"error":…,"estado":…,"id":…,"servidor":…},…], compact.
std::string extra_servers_json(const std::vector<std::string>& stored, const std::shared_ptr<RendezvousManager>& main);

// ---- the manager ----

class RendezvousManager : public std::enable_shared_from_this<RendezvousManager> {
 public:
  using StatusCallback = std::function<void(const RendezvousStatus&)>;

  struct Params {
    transport::Endpoint endpoint;
    std::shared_ptr<const crypto::identity::Identity> identity;
    std::string server;
    std::optional<DeviceId> saved_id;
    std::vector<udp::endpoint> local_addrs;
    StatusCallback on_status;
  };

  // The main manager: its own incoming channel; must run inside the runtime or be given its
  // executor and blocking pool.
  static std::shared_ptr<RendezvousManager> start(runtime::Executor executor, asio::thread_pool& pool, Params params,
                                                  Seams seams = {});
  // The common constructor. With `incoming` given (an extra server's manager) the manager has no
  // incoming sender of its own and serves sessions into the given one; `extra` makes it keep the
  // given ID (it never registers without it or under another one). An extra server's `main`
  // tells it, before each registration, whether its server is one already served.
  static std::shared_ptr<RendezvousManager> start_inner(runtime::Executor executor, asio::thread_pool& pool,
                                                        Params params, Seams seams,
                                                        std::optional<runtime::Sender<IncomingSession>> incoming,
                                                        bool extra, std::weak_ptr<RendezvousManager> main = {});
  ~RendezvousManager();

  void stop();
  // The tasks a stop set unwinding (supervising tasks and connection loops, the extra servers'
  // included), for a join at teardown: a task's frame torn down with a stopped runtime would
  // touch channels already gone.
  std::vector<runtime::TaskHandle> ending_tasks() const;
  RendezvousStatus status() const;
  void set_status(RendezvousStatus status);
  std::optional<DeviceId> device_id() const;
  std::optional<bool> is_online_here(DeviceId id) const;
  std::optional<bool> is_online(DeviceId id) const;
  void request_presence(std::vector<DeviceId> ids);
  void query_presence_now(std::vector<DeviceId> ids);
  std::optional<asio::ip::address> peer_public_ip(DeviceId id) const;
  void retry_now();
  void force_reconnect();
  // The machine's routes or addresses changed: the network watchdog checks at once (also on
  // every extra manager).
  void network_changed();
  // The next session arriving by ID; nothing once every sender is gone.
  asio::awaitable<std::optional<IncomingSession>> next_incoming();
  // The registered ID as soon as the status reads Registered; nothing when `limit` passes or the
  // manager is gone.
  asio::awaitable<std::optional<DeviceId>> wait_registered(std::chrono::steady_clock::duration limit);

  // A session link to `target` through the managers in order of the target's presence (the main
  // one first among equals): TargetOffline and NotConnected pass the turn, any other failure ends
  // the walk. Called on the main manager.
  asio::awaitable<std::expected<transport::link::Link, ConnectByIdError>> connect_by_id(DeviceId target,
                                                                                       KnownHosts& known);
  // One attempt through this manager's server, holding the outgoing-signal lock throughout.
  asio::awaitable<std::expected<transport::link::Link, ConnectByIdError>> connect_by_id_here(DeviceId target,
                                                                                            KnownHosts& known);

  void set_extra_servers(std::vector<std::string> servers);
  void apply_extras();
  // The listed extra servers with their statuses; those found to repeat a server are left out.
  std::vector<ExtraServer> extra_servers() const;
  // Whether the listed extra server `text` was found to be the main server or an earlier listed
  // one under another name: it has no manager and is not shown.
  bool is_repeat(std::string_view text) const;
  // Called on the main manager by the extra server `text` each time its name is resolved, to
  // `addresses`: the main server or the extra listed before it that resolves to one of the same
  // addresses and ports (as last resolved by its own manager, else resolved now on the blocking
  // pool), or nothing. A found one is recorded and said once in the log; its manager is then
  // stopped and dropped from the blocking pool (never waiting here for the extras' lock, which
  // `apply_extras` holds while it starts managers).
  asio::awaitable<std::optional<std::string>> repeated_by(std::string text, std::vector<udp::endpoint> addresses);

  const std::string& server() const { return server_; }
  const transport::Endpoint& endpoint() const { return endpoint_; }
  const std::shared_ptr<const crypto::identity::Identity>& identity() const { return identity_; }
  const Timings& timings() const { return seams_.timings; }
  const Net& net() const { return seams_.net; }
  bool is_extra() const { return extra_; }
  std::uint64_t generation() const { return generation_.load(); }
  std::vector<udp::endpoint> local_addrs() const;
  // This machine's addresses as far as it knows them: its interfaces' and its public one as the
  // server last saw it. A peer's own-interface candidates are dialled only near these.
  std::vector<asio::ip::address> own_addresses() const;
  void set_public_ip(asio::ip::address ip);
  bool running() const;
  // The outgoing-signal receiver, one connection by ID at a time.
  runtime::AsyncMutex& outgoing_lock() { return outgoing_mutex_; }
  runtime::HeldReceiver<OutgoingSignal>& outgoing_rx() { return outgoing_rx_; }
  // A relay path's endpoint, kept while its connection lives (released once it has none, and
  // all at stop).
  void keep_relay_endpoint(transport::Endpoint endpoint);
  std::size_t relay_endpoint_count() const;
  // The one taker of incoming attempts on the manager's endpoint.
  const std::shared_ptr<transport::punch::AcceptDispatcher>& dispatcher() const { return dispatcher_; }
  // Incoming pairings running now.
  int incoming_tasks() const { return incoming_tasks_.load(); }
  void set_peer_ip(DeviceId id, asio::ip::address ip);
  runtime::Executor executor() const { return executor_; }
  // Asks the live connection to pair this machine with `target`; false without one.
  bool request_connect(DeviceId target);

  // The supervising task and its parts (rendezvous_supervise.cpp).
  struct Supervisor;
  // The watchdogs (rendezvous_watchdogs.cpp).
  struct Watchdogs;

 private:
  RendezvousManager(runtime::Executor executor, asio::thread_pool& pool, Params params, Seams seams, bool extra,
                    std::weak_ptr<RendezvousManager> main);
  friend struct Supervisor;
  friend struct Watchdogs;

  void drop_saved_id_if(std::optional<DeviceId> expected);
  static asio::awaitable<void> sweep_relay_endpoints(std::weak_ptr<RendezvousManager> weak);
  // A connect request sent on the live connection of `generation` got no answer: the next
  // attempt renews the connection first, so a late answer cannot be taken for its own.
  void note_unanswered(std::uint64_t generation);
  struct ConnectAttempt;
  void restart_extras();
  // Keeps a stopped extra manager's unwinding tasks with this manager's.
  void keep_ending(const RendezvousManager& stopped);
  // The addresses this manager's server text resolved to at its latest attempt.
  void note_resolved(std::vector<udp::endpoint> addresses);
  // Records `text` as a repeat of `same` (reached at `at`) and logs it, once; false when it was
  // already recorded or is no longer listed.
  bool note_repeat(const std::string& text, const std::string& same, const udp::endpoint& at);
  // Stops and drops the managers of recorded repeats (silently: the record said it). Takes the
  // extras' lock, then the list's.
  void drop_repeated_managers();

  runtime::Executor executor_;
  asio::thread_pool& pool_;
  const std::string server_;
  transport::Endpoint endpoint_;
  std::shared_ptr<const crypto::identity::Identity> identity_;
  StatusCallback on_status_;
  Seams seams_;
  const bool extra_;
  // An extra server's main manager.
  const std::weak_ptr<RendezvousManager> main_;

  runtime::WatchSender<RendezvousStatus> status_;
  std::shared_ptr<runtime::Notify> retry_ = std::make_shared<runtime::Notify>();
  std::shared_ptr<runtime::Notify> network_wake_ = std::make_shared<runtime::Notify>();

  mutable std::mutex local_addrs_mutex_;
  std::vector<udp::endpoint> local_addrs_;
  std::optional<asio::ip::address> public_ip_;  // under local_addrs_mutex_
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex registered_at_mutex_;
  std::optional<std::chrono::steady_clock::time_point> registered_at_;
  mutable std::mutex signaling_mutex_;
  std::optional<signaling::Signaling> signaling_;
  mutable std::mutex supervisor_mutex_;
  std::optional<runtime::TaskHandle> supervisor_;
  runtime::TaskHandle supervisor_kept_;
  std::vector<runtime::TaskHandle> ending_;  // under supervisor_mutex_
  std::atomic<bool> stopped_{false};
  runtime::AsyncMutex incoming_mutex_;
  runtime::HeldReceiver<IncomingSession> incoming_rx_;
  runtime::AsyncMutex outgoing_mutex_;
  runtime::HeldReceiver<OutgoingSignal> outgoing_rx_;
  mutable std::mutex presence_mutex_;
  PresenceState presence_;
  mutable std::mutex watched_mutex_;
  std::vector<DeviceId> watched_;
  mutable std::mutex relay_mutex_;
  std::vector<transport::Endpoint> relay_endpoints_;
  bool relay_sweeping_ = false;  // under relay_mutex_
  std::shared_ptr<transport::punch::AcceptDispatcher> dispatcher_;
  std::atomic<int> incoming_tasks_{0};
  std::atomic<std::uint64_t> incoming_dropped_{0};
  mutable std::mutex unanswered_mutex_;
  std::optional<std::uint64_t> unanswered_generation_;
  mutable std::mutex peer_ips_mutex_;
  std::map<DeviceId, asio::ip::address> peer_ips_;
  mutable std::mutex extras_mutex_;
  std::vector<std::shared_ptr<RendezvousManager>> extras_;
  mutable std::mutex extra_servers_mutex_;
  std::vector<std::string> extra_servers_;
  // Listed extra servers found to resolve to a server already served, and that server's text.
  std::map<std::string, std::string> repeats_;  // under extra_servers_mutex_
  mutable std::mutex resolved_mutex_;
  std::vector<udp::endpoint> resolved_;
  // The extra servers' last resolutions, as they reported them (main manager).
  std::map<std::string, std::vector<udp::endpoint>> extra_resolved_;  // under resolved_mutex_
  mutable std::mutex incoming_tx_mutex_;
  std::optional<runtime::Sender<IncomingSession>> incoming_tx_;
  mutable std::mutex device_id_mutex_;
  std::optional<DeviceId> device_id_;
};

}  // namespace quenlaris::core::rendezvous
