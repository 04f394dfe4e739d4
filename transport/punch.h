// Opening a direct QUIC path between two machines behind NATs, both dialling from the socket that
// carries their rendezvous connection (so the mapping the server saw is the one reused).
//
// The initiator (the viewer) dials every candidate in short waves and takes the first connection
// that completes. The responder (the host) sends each candidate a few tiny punch datagrams, only
// to open its own NAT (never QUIC attempts: a stranger naming a third party's address must not
// make a host send it kilobytes), and accepts the attempt that arrives from one of the
// candidates' IP addresses. A peer's own-interface (Local) candidates are dialled only where they
// could be on this machine's network. Attempts reach the
// responder through the endpoint's accept dispatcher, the only caller of the endpoint's accept(),
// so several pairings at once never take each other's attempts.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// Punch datagrams a responder sends each candidate of one pairing, one per round.
inline constexpr int kPunchesPerCandidate = 3;
inline constexpr std::array<std::uint8_t, 8> kPunchDatagram{'Q', 'L', 'p', 'u', 'n', 'c', 'h', 0};

// The candidates as socket addresses in the server's order, unusable ones dropped, at most
// kMaxCandidates.
std::vector<udp::endpoint> candidate_addresses(const std::vector<proto::rendezvous::Candidate>& candidates);
// The same, with a peer's Local candidates kept only when plausible_local holds for them; the
// server-reflexive ones (what the server itself saw) are kept.
std::vector<udp::endpoint> candidate_addresses(const std::vector<proto::rendezvous::Candidate>& candidates,
                                               const std::vector<asio::ip::address>& own);
// Whether a peer's own-interface address could be on this machine's network: a private,
// link-local or unique-local address, loopback only when this machine is itself on loopback, or
// one of this machine's own addresses (`own`: its interfaces' and its public one).
bool plausible_local(const asio::ip::address& candidate, const std::vector<asio::ip::address>& own);

// What ties a viewer's attempts to its pairing: before each wave the initiator sends every
// candidate a claim (magic, then a tag derived from the pairing's session token) from the socket
// its attempts come from, and the responder gives every attempt from that exact address to the
// pairing with that tag. Two viewers behind one address (even a NAT that changes ports per
// destination) are told apart by what they carry, not by where they come from.
using PairingTag = std::array<std::uint8_t, 16>;
inline constexpr std::array<std::uint8_t, 4> kClaimMagic{'Q', 'L', 'p', 'c'};
inline constexpr std::size_t kClaimLen = 20;
PairingTag pairing_tag(const proto::rendezvous::SessionToken& session);
std::array<std::uint8_t, kClaimLen> claim_packet(const PairingTag& tag);
std::optional<PairingTag> parse_claim(std::span<const std::uint8_t> datagram);

// Hands each incoming attempt of one endpoint to the task waiting for it: the pairing whose tag
// its source address claimed, else one that named its exact source address among its
// candidates, else one that named its source IP (a NAT may change the port) when only one did.
// An attempt that nobody (or more than one pairing, by IP alone) waits for is held for `grace`
// (its task may register or its claim arrive a moment later), then given to a pairing of its IP
// or refused; attempts a task leaves untaken go back to the others. Started once per endpoint
// (it reads the endpoint's claims); stopping it (or the endpoint's close) ends the loops.
class AcceptDispatcher : public std::enable_shared_from_this<AcceptDispatcher> {
 public:
  class Waiter;

  static std::shared_ptr<AcceptDispatcher> start(const runtime::Executor& executor, Endpoint endpoint,
                                                 std::chrono::nanoseconds grace);
  ~AcceptDispatcher();
  void stop();

  // Registers a wait for attempts from the candidates' IPs (and from addresses that claimed
  // `tag`); it ends with the Waiter.
  std::shared_ptr<Waiter> wait_for(std::vector<udp::endpoint> candidates, std::optional<PairingTag> tag = {});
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
    std::optional<PairingTag> tag_;
    bool takes_ip(const asio::ip::address& ip) const;
    bool takes_exactly(const udp::endpoint& from) const;
    std::deque<Incoming> ready_;  // under the dispatcher's mutex
    runtime::Notify arrived_;
  };

 private:
  AcceptDispatcher(runtime::Executor executor, std::chrono::nanoseconds grace)
      : executor_(std::move(executor)), grace_(grace) {}
  static asio::awaitable<void> run(std::weak_ptr<AcceptDispatcher> self, Endpoint endpoint);
  static asio::awaitable<void> read_claims(std::weak_ptr<AcceptDispatcher> self, Endpoint endpoint);
  // The waiter an attempt from `from` belongs to; `settled` false when it is ambiguous for now
  // (several pairings of its IP, no claim yet). Under mutex_.
  Waiter* choose_locked(const udp::endpoint& from, bool& settled) const;
  // Gives the attempt to its waiter or holds it; under mutex_.
  void place_locked(Incoming incoming);
  // A claim arrived: held attempts from that address, and those another pairing has not taken
  // yet, go to the claiming pairing. Under mutex_.
  void claim_locked(const udp::endpoint& from, const PairingTag& tag);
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
  // The latest claims by source address, at most kMaxClaims (the oldest go first).
  static constexpr std::size_t kMaxClaims = 256;
  std::list<std::pair<udp::endpoint, PairingTag>> claims_;
  runtime::AbortOnDrop loop_;
  runtime::AbortOnDrop claims_loop_;
};

// How the rounds go: their length and, for the responder, the endpoint's dispatcher.
struct Pacing {
  std::chrono::nanoseconds round = std::chrono::milliseconds(250);
  std::shared_ptr<AcceptDispatcher> dispatcher;
  // The pairing's tag: the initiator claims its attempts with it, the responder waits for it.
  std::optional<PairingTag> tag;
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
// Rounds that send every candidate a punch datagram (the first kPunchesPerCandidate rounds only)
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
