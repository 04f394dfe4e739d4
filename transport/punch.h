// Opening a direct QUIC path between two machines behind NATs, both dialling from the socket that
// carries their rendezvous connection (so the mapping the server saw is the one reused).
//
// The initiator (the viewer) dials every candidate in short waves and takes the first connection
// that completes. The responder (the host) dials the candidates only to open its own NAT and
// accepts the attempt that arrives from one of the candidates' IP addresses. Attempts reach the
// responder through the endpoint's accept dispatcher, the only caller of the endpoint's accept(),
// so several pairings at once never take each other's attempts.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proto/rendezvous.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "transport/endpoint.h"
#include "transport/error.h"

namespace quenlaris::transport::punch {

using asio::ip::udp;

inline constexpr std::string_view kNoCandidates = "el par no ofreció ninguna dirección";
inline constexpr std::string_view kInitiatorFailed = "no se pudo abrir camino directo (hole punch)";
inline constexpr std::string_view kResponderFailed = "no llegó conexión del visor (hole punch)";
// Most candidates of one pairing that are dialled; a server naming more is not obeyed beyond it.
inline constexpr std::size_t kMaxCandidates = 8;

// Whether an address may be dialled or bound to a relay: not unspecified, multicast or broadcast
// (a hostile server could otherwise aim this machine's packets at a whole network).
bool usable_peer_address(const asio::ip::address& address);

// The candidates as socket addresses in the server's order, unusable ones dropped, at most
// kMaxCandidates.
std::vector<udp::endpoint> candidate_addresses(const std::vector<proto::rendezvous::Candidate>& candidates);

// Hands each incoming attempt of one endpoint to the task waiting for it: one that named its exact
// source address among its candidates first, else one that named its source IP (a NAT may change
// the port). An attempt that nobody waits for is held for `grace` (its task may register a moment
// later), then refused; attempts a task leaves untaken go back to the others. Started once per
// endpoint; stopping it (or the endpoint's close) ends the loop.
class AcceptDispatcher : public std::enable_shared_from_this<AcceptDispatcher> {
 public:
  class Waiter;

  static std::shared_ptr<AcceptDispatcher> start(const runtime::Executor& executor, Endpoint endpoint,
                                                 std::chrono::nanoseconds grace);
  ~AcceptDispatcher();
  void stop();

  // Registers a wait for attempts from the candidates' IPs; it ends with the Waiter.
  std::shared_ptr<Waiter> wait_for(std::vector<udp::endpoint> candidates);
  // Attempts refused because nobody waited for them.
  std::uint64_t refused() const;

  class Waiter {
   public:
    ~Waiter();
    // The next attempt from one of the IPs, or nothing when `deadline` passed or the endpoint
    // closed.
    asio::awaitable<std::optional<Incoming>> next(std::chrono::steady_clock::time_point deadline);

   private:
    friend class AcceptDispatcher;
    std::weak_ptr<AcceptDispatcher> owner_;
    std::vector<udp::endpoint> candidates_;
    bool takes_ip(const asio::ip::address& ip) const;
    bool takes_exactly(const udp::endpoint& from) const;
    std::deque<Incoming> ready_;  // under the dispatcher's mutex
    runtime::Notify arrived_;
  };

 private:
  AcceptDispatcher(runtime::Executor executor, std::chrono::nanoseconds grace)
      : executor_(std::move(executor)), grace_(grace) {}
  static asio::awaitable<void> run(std::weak_ptr<AcceptDispatcher> self, Endpoint endpoint);
  // Gives the attempt to its waiter or holds it; under mutex_.
  void place_locked(Incoming incoming);
  void unregister(Waiter* waiter);

  struct Held {
    std::uint64_t id;
    Incoming incoming;
  };

  const runtime::Executor executor_;
  const std::chrono::nanoseconds grace_;
  mutable std::mutex mutex_;
  std::list<Waiter*> waiters_;
  std::list<Held> held_;
  std::uint64_t next_held_ = 0;
  std::uint64_t refused_ = 0;
  bool closed_ = false;
  runtime::AbortOnDrop loop_;
};

// How the rounds go: their length and, for the responder, the endpoint's dispatcher.
struct Pacing {
  std::chrono::nanoseconds round = std::chrono::milliseconds(250);
  std::shared_ptr<AcceptDispatcher> dispatcher;
};

// The first of the attempts that completes, or the errors of all when every one failed; nothing
// when `limit` passed first. Unfinished attempts are abandoned on return.
asio::awaitable<std::optional<std::expected<Connection, TransportError>>> futures_first_ok(
    std::vector<Connecting> attempts, std::chrono::steady_clock::duration limit);

// Waves of one attempt per candidate with the server name "quenlaris.local", each lasting until
// one completes, all failed or the round passed; InvalidConfig kNoCandidates / kInitiatorFailed.
asio::awaitable<std::expected<Connection, TransportError>> punch_as_initiator(Endpoint endpoint,
                                                                              std::vector<udp::endpoint> candidates,
                                                                              std::chrono::nanoseconds window,
                                                                              Pacing pacing = {});
// Rounds that dial every candidate (at most one attempt each at a time, abandoned at the end)
// and take the first attempt from a candidate's IP whose QUIC handshake completes and on which
// the initiator opened a stream (the one attempt it kept); InvalidConfig kNoCandidates /
// kResponderFailed.
asio::awaitable<std::expected<Connection, TransportError>> punch_as_responder(Endpoint endpoint,
                                                                              std::vector<udp::endpoint> candidates,
                                                                              std::chrono::nanoseconds window,
                                                                              Pacing pacing);

asio::awaitable<std::expected<Connection, TransportError>> hole_punch_within(Endpoint endpoint,
                                                                             std::vector<udp::endpoint> candidates,
                                                                             bool initiator,
                                                                             std::chrono::nanoseconds window,
                                                                             Pacing pacing = {});

}  // namespace quenlaris::transport::punch
