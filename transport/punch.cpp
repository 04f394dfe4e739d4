#include "transport/punch.h"

#include <algorithm>
#include <string_view>

#include "crypto/primitives.h"
#include "transport/link.h"
#include "transport/signaling.h"

namespace quenlaris::transport::punch {

using Clock = std::chrono::steady_clock;

namespace {

Clock::duration until(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

Clock::time_point after(std::chrono::nanoseconds d) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

bool usable_peer_address(const asio::ip::address& address) {
  if (address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v4() && address.to_v4() == asio::ip::address_v4::broadcast()) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return usable_peer_address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  }
  return true;
}

std::vector<udp::endpoint> candidate_addresses(const std::vector<proto::rendezvous::Candidate>& candidates) {
  std::vector<udp::endpoint> out;
  for (const auto& candidate : candidates) {
    if (out.size() == kMaxCandidates) break;
    const auto address = signaling::from_wire(candidate.addr);
    if (!usable_peer_address(address.address()) || address.port() == 0) continue;
    out.push_back(address);
  }
  return out;
}

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool private_or_link_local(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  const auto b = a.to_v6().to_bytes();
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);  // fc00::/7, fe80::/10
}

}  // namespace

bool plausible_local(const asio::ip::address& candidate, const std::vector<asio::ip::address>& own) {
  const auto c = unmapped(candidate);
  if (c.is_loopback()) {
    return std::any_of(own.begin(), own.end(), [](const asio::ip::address& o) { return unmapped(o).is_loopback(); });
  }
  if (private_or_link_local(c)) return true;
  return std::any_of(own.begin(), own.end(), [&](const asio::ip::address& o) { return unmapped(o) == c; });
}

std::vector<udp::endpoint> candidate_addresses(const std::vector<proto::rendezvous::Candidate>& candidates,
                                               const std::vector<asio::ip::address>& own) {
  std::vector<proto::rendezvous::Candidate> kept;
  for (const auto& candidate : candidates) {
    if (candidate.kind == proto::rendezvous::CandidateKind::Local &&
        !plausible_local(signaling::from_wire(candidate.addr).address(), own))
      continue;
    kept.push_back(candidate);
  }
  return candidate_addresses(kept);
}

PairingTag pairing_tag(const proto::rendezvous::SessionToken& session) {
  static constexpr std::string_view kContext = "quenlaris-pairing-claim";
  const std::span<const std::uint8_t> parts[] = {
      std::span(reinterpret_cast<const std::uint8_t*>(kContext.data()), kContext.size()), session.bytes};
  std::array<std::uint8_t, 32> digest{};
  (void)crypto::primitives::blake2s(parts, digest);
  PairingTag tag{};
  std::copy_n(digest.begin(), tag.size(), tag.begin());
  return tag;
}

std::array<std::uint8_t, kClaimLen> claim_packet(const PairingTag& tag) {
  std::array<std::uint8_t, kClaimLen> out{};
  std::copy(kClaimMagic.begin(), kClaimMagic.end(), out.begin());
  std::copy(tag.begin(), tag.end(), out.begin() + kClaimMagic.size());
  return out;
}

std::optional<PairingTag> parse_claim(std::span<const std::uint8_t> d) {
  if (d.size() != kClaimLen || !std::equal(kClaimMagic.begin(), kClaimMagic.end(), d.begin())) return std::nullopt;
  PairingTag tag{};
  std::copy(d.begin() + kClaimMagic.size(), d.end(), tag.begin());
  return tag;
}

// ---------------------------------------------------------------------------------------------
// The accept dispatcher

std::shared_ptr<AcceptDispatcher> AcceptDispatcher::start(const runtime::Executor& executor, Endpoint endpoint,
                                                          std::chrono::nanoseconds grace) {
  std::shared_ptr<AcceptDispatcher> d(new AcceptDispatcher(executor, grace));
  std::weak_ptr<AcceptDispatcher> weak = d;
  // The loop holds the endpoint, the dispatcher only the loop: stopping the loop lets the
  // endpoint go with its other holders.
  auto body = [weak, endpoint]() mutable { return run(weak, std::move(endpoint)); };
  d->loop_ = runtime::AbortOnDrop(runtime::spawn(executor, std::move(body)));
  endpoint.add_raw_prefix(kClaimMagic);
  auto claims = [weak, endpoint]() mutable { return read_claims(weak, std::move(endpoint)); };
  d->claims_loop_ = runtime::AbortOnDrop(runtime::spawn(executor, std::move(claims)));
  return d;
}

AcceptDispatcher::~AcceptDispatcher() = default;

void AcceptDispatcher::stop() {
  std::list<Held> held;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    held.swap(held_);
    for (auto* w : waiters_) w->arrived_.notify_waiters();
  }
  loop_.handle().abort();
  claims_loop_.handle().abort();
  for (auto& h : held) h.incoming.refuse();
}

std::uint64_t AcceptDispatcher::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

asio::awaitable<void> AcceptDispatcher::run(std::weak_ptr<AcceptDispatcher> weak, Endpoint endpoint) {
  for (;;) {
    auto accepting = endpoint.accept();
    auto incoming = co_await std::move(accepting);
    auto self = weak.lock();
    if (!self) co_return;
    std::lock_guard lock(self->mutex_);
    if (!incoming) {
      self->closed_ = true;
      for (auto* w : self->waiters_) w->arrived_.notify_waiters();
      co_return;
    }
    self->place_locked(std::move(*incoming));
  }
}

asio::awaitable<void> AcceptDispatcher::read_claims(std::weak_ptr<AcceptDispatcher> weak, Endpoint endpoint) {
  for (;;) {
    auto receiving = endpoint.receive_raw();
    auto datagram = co_await std::move(receiving);
    if (!datagram) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    auto tag = parse_claim(datagram->data);
    if (!tag) continue;
    std::lock_guard lock(self->mutex_);
    self->claim_locked(datagram->from, *tag);
  }
}

bool AcceptDispatcher::Waiter::takes_ip(const asio::ip::address& ip) const {
  return std::any_of(candidates_.begin(), candidates_.end(), [&](const udp::endpoint& c) { return c.address() == ip; });
}

bool AcceptDispatcher::Waiter::takes_exactly(const udp::endpoint& from) const {
  return std::find(candidates_.begin(), candidates_.end(), from) != candidates_.end();
}

AcceptDispatcher::Waiter* AcceptDispatcher::choose_locked(const udp::endpoint& from, bool& settled) const {
  settled = true;
  for (const auto& [address, tag] : claims_) {
    if (address != from) continue;
    for (auto* w : waiters_)
      if (w->tag_ == tag) return w;
    break;
  }
  for (auto* w : waiters_)
    if (w->takes_exactly(from)) return w;
  std::vector<Waiter*> by_ip;
  for (auto* w : waiters_)
    if (w->takes_ip(from.address())) by_ip.push_back(w);
  // By IP alone only when that cannot be another pairing's: a pairing that expects claims waits
  // for one (its viewer sends it before its attempts; it may merely be read a moment later).
  if (by_ip.size() == 1 && !by_ip.front()->tag_) return by_ip.front();
  settled = false;
  return nullptr;
}

void AcceptDispatcher::place_locked(Incoming incoming) {
  bool settled = true;
  if (Waiter* chosen = choose_locked(incoming.remote_address(), settled)) {
    chosen->ready_.push_back(std::move(incoming));
    chosen->arrived_.notify_waiters();
    return;
  }
  const std::uint64_t id = next_held_++;
  held_.push_back(Held{id, std::move(incoming)});
  std::weak_ptr<AcceptDispatcher> weak = weak_from_this();
  const auto grace = std::chrono::duration_cast<Clock::duration>(grace_);
  auto expire = [weak, id, grace]() -> asio::awaitable<void> {
    co_await runtime::sleep_for(grace);
    auto self = weak.lock();
    if (!self) co_return;
    std::optional<Incoming> stale;
    {
      std::lock_guard lock(self->mutex_);
      auto it = std::find_if(self->held_.begin(), self->held_.end(), [id](const Held& h) { return h.id == id; });
      if (it == self->held_.end()) co_return;
      // Still unclaimed: a pairing of its IP takes it after all (a viewer that sends no claims).
      const auto from = it->incoming.remote_address();
      bool settled = true;
      Waiter* chosen = self->choose_locked(from, settled);
      for (auto* w : self->waiters_) {
        if (chosen) break;
        if (w->takes_ip(from.address())) chosen = w;
      }
      if (chosen) {
        chosen->ready_.push_back(std::move(it->incoming));
        self->held_.erase(it);
        chosen->arrived_.notify_waiters();
        co_return;
      }
      stale.emplace(std::move(it->incoming));
      self->held_.erase(it);
      ++self->refused_;
    }
    stale->refuse();
  };
  runtime::spawn(executor_, std::move(expire));
}

void AcceptDispatcher::claim_locked(const udp::endpoint& from, const PairingTag& tag) {
  std::erase_if(claims_, [&](const auto& c) { return c.first == from; });
  claims_.emplace_back(from, tag);
  if (claims_.size() > kMaxClaims) claims_.pop_front();
  Waiter* owner = nullptr;
  for (auto* w : waiters_)
    if (w->tag_ == tag) owner = w;
  if (!owner) return;
  bool moved = false;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->incoming.remote_address() == from) {
      owner->ready_.push_back(std::move(it->incoming));
      it = held_.erase(it);
      moved = true;
    } else {
      ++it;
    }
  }
  for (auto* w : waiters_) {
    if (w == owner) continue;
    for (auto it = w->ready_.begin(); it != w->ready_.end();) {
      if (it->remote_address() == from) {
        owner->ready_.push_back(std::move(*it));
        it = w->ready_.erase(it);
        moved = true;
      } else {
        ++it;
      }
    }
  }
  if (moved) owner->arrived_.notify_waiters();
}

std::shared_ptr<AcceptDispatcher::Waiter> AcceptDispatcher::wait_for(std::vector<udp::endpoint> candidates,
                                                                     std::optional<PairingTag> tag) {
  auto w = std::make_shared<Waiter>();
  w->owner_ = weak_from_this();
  w->candidates_ = std::move(candidates);
  w->tag_ = tag;
  std::lock_guard lock(mutex_);
  waiters_.push_back(w.get());
  for (auto it = held_.begin(); it != held_.end();) {
    bool settled = true;
    if (choose_locked(it->incoming.remote_address(), settled) == w.get()) {
      w->ready_.push_back(std::move(it->incoming));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return w;
}

void AcceptDispatcher::unregister(Waiter* waiter) {
  std::lock_guard lock(mutex_);
  waiters_.remove(waiter);
  // What it did not take may be another pairing's (two viewers behind one address).
  std::deque<Incoming> left;
  left.swap(waiter->ready_);
  for (auto& incoming : left) place_locked(std::move(incoming));
}

AcceptDispatcher::Waiter::~Waiter() {
  if (auto owner = owner_.lock()) {
    owner->unregister(this);
  } else {
    for (auto& incoming : ready_) incoming.refuse();
  }
}

asio::awaitable<std::optional<Incoming>> AcceptDispatcher::Waiter::next(Clock::time_point deadline) {
  for (;;) {
    auto owner = owner_.lock();
    if (!owner) co_return std::nullopt;
    const auto epoch = arrived_.epoch();
    {
      std::lock_guard lock(owner->mutex_);
      if (!ready_.empty()) {
        Incoming out = std::move(ready_.front());
        ready_.pop_front();
        co_return std::optional<Incoming>(std::move(out));
      }
      if (owner->closed_) co_return std::nullopt;
    }
    owner.reset();
    const auto left = until(deadline);
    if (left == Clock::duration::zero()) co_return std::nullopt;
    auto waiting = arrived_.wait_since(epoch);
    const bool woken = co_await runtime::with_timeout(left, std::move(waiting));
    (void)woken;
  }
}

// ---------------------------------------------------------------------------------------------
// Attempts

namespace {

struct Race {
  std::mutex mutex;
  std::optional<Connection> won;
  std::size_t failed = 0;
  std::optional<TransportError> last_error;
  runtime::Notify changed;
};

asio::awaitable<void> race_one(Connecting attempt, std::shared_ptr<Race> race) {
  auto establishing = attempt.established();
  auto result = co_await std::move(establishing);
  {
    std::lock_guard lock(race->mutex);
    if (result) {
      if (!race->won) race->won = std::move(*result);
    } else {
      ++race->failed;
      race->last_error = TransportError::connection_lost(result.error());
    }
  }
  race->changed.notify_waiters();
}

}  // namespace

asio::awaitable<std::optional<std::expected<Connection, TransportError>>> futures_first_ok(
    std::vector<Connecting> attempts, Clock::duration limit) {
  using Result = std::expected<Connection, TransportError>;
  const auto deadline = Clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  std::vector<runtime::AbortOnDrop> tasks;
  tasks.reserve(attempts.size());
  for (auto& attempt : attempts) {
    auto body = [attempt, race]() mutable { return race_one(std::move(attempt), race); };
    tasks.emplace_back(runtime::spawn(executor, std::move(body)));
  }
  attempts.clear();
  const std::size_t total = tasks.size();
  for (;;) {
    const auto epoch = race->changed.epoch();
    {
      std::lock_guard lock(race->mutex);
      if (race->won) co_return std::optional<Result>(std::move(*race->won));
      if (race->failed == total) {
        co_return std::optional<Result>(
            std::unexpected(race->last_error.value_or(TransportError::connect("sin intentos"))));
      }
    }
    const auto left = until(deadline);
    if (left == Clock::duration::zero()) co_return std::nullopt;
    auto waiting = race->changed.wait_since(epoch);
    const bool woken = co_await runtime::with_timeout(left, std::move(waiting));
    (void)woken;
  }
}

asio::awaitable<std::expected<Connection, TransportError>> punch_as_initiator(Endpoint endpoint,
                                                                              std::vector<udp::endpoint> candidates,
                                                                              std::chrono::nanoseconds window,
                                                                              Pacing pacing) {
  if (candidates.empty()) co_return std::unexpected(TransportError::invalid_config(std::string(kNoCandidates)));
  const auto deadline = after(window);
  while (Clock::now() < deadline) {
    const auto wave_end = std::min(after(pacing.round), deadline);
    // The claim goes first from the same socket, so the responder knows whose attempts follow.
    if (pacing.tag)
      for (const auto& to : candidates) (void)endpoint.send_raw(to, claim_packet(*pacing.tag));
    std::vector<Connecting> attempts;
    for (const auto& to : candidates) {
      // One that cannot start (an IPv6 candidate on this IPv4 socket) is skipped.
      if (auto started = endpoint.connect(to, link::kServerName)) attempts.push_back(std::move(*started));
    }
    if (!attempts.empty()) {
      auto racing = futures_first_ok(std::move(attempts), until(wave_end));
      auto got = co_await std::move(racing);
      if (got && *got) co_return std::move(**got);
    }
    // A wave whose attempts all failed early waits out its step: the waves keep their pace.
    if (const auto left = until(wave_end); left > Clock::duration::zero()) co_await runtime::sleep_for(left);
  }
  co_return std::unexpected(TransportError::invalid_config(std::string(kInitiatorFailed)));
}

namespace {

// The QUIC handshake of one attempt a pairing was handed. The initiator keeps the attempt that
// completed first on its side, which need not be the first here, drops the others and opens its
// stream on the one it kept: the first attempt whose peer opened a stream wins.
asio::awaitable<void> accept_one(std::shared_ptr<Incoming> incoming, std::shared_ptr<Race> race) {
  auto accepting = incoming->accept();
  auto result = co_await std::move(accepting);
  incoming.reset();
  if (result) {
    auto chosen = co_await result->peer_opened_stream();
    if (!chosen) result = std::unexpected(chosen.error());
  }
  {
    std::lock_guard lock(race->mutex);
    if (result) {
      if (!race->won) race->won = std::move(*result);
    } else {
      ++race->failed;
    }
  }
  race->changed.notify_waiters();
}

// Takes the pairing's attempts as they come and runs their handshakes at once, side by side:
// an attempt its dialler abandoned must not hold up the next one. Aborting it abandons them all.
asio::awaitable<void> take_attempts(std::shared_ptr<AcceptDispatcher::Waiter> waiter, std::shared_ptr<Race> race,
                                    Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::AbortOnDrop> handshakes;
  for (;;) {
    auto waiting = waiter->next(deadline);
    auto incoming = co_await std::move(waiting);
    if (!incoming) co_return;
    std::erase_if(handshakes, [](const runtime::AbortOnDrop& h) { return h.handle().is_finished(); });
    auto held = std::make_shared<Incoming>(std::move(*incoming));
    auto body = [held, race]() { return accept_one(held, race); };
    handshakes.emplace_back(runtime::spawn(executor, std::move(body)));
  }
}

}  // namespace

asio::awaitable<std::expected<Connection, TransportError>> punch_as_responder(Endpoint endpoint,
                                                                              std::vector<udp::endpoint> candidates,
                                                                              std::chrono::nanoseconds window,
                                                                              Pacing pacing) {
  if (candidates.empty()) co_return std::unexpected(TransportError::invalid_config(std::string(kNoCandidates)));
  if (!pacing.dispatcher) co_return std::unexpected(TransportError::invalid_config("sin reparto de conexiones"));
  const auto deadline = after(window);
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  auto waiter = pacing.dispatcher->wait_for(candidates, pacing.tag);
  runtime::AbortOnDrop taker(runtime::spawn(executor, [waiter, race, deadline]() {
    return take_attempts(waiter, race, deadline);
  }));
  // A few tiny datagrams per candidate open this side's NAT toward the viewer; the viewer's own
  // attempts do the rest.
  int punches = 0;
  while (Clock::now() < deadline) {
    if (punches < kPunchesPerCandidate) {
      ++punches;
      for (const auto& to : candidates) (void)endpoint.send_raw(to, kPunchDatagram);
    }
    // Until the round ends, the first attempt from the candidates whose handshake completes wins;
    // a refused or failed one is not the end of the path.
    const auto round_end = std::min(after(pacing.round), deadline);
    for (;;) {
      const auto epoch = race->changed.epoch();
      {
        std::lock_guard lock(race->mutex);
        if (race->won) co_return std::move(*race->won);
      }
      const auto left = until(round_end);
      if (left == Clock::duration::zero()) break;
      auto waiting = race->changed.wait_since(epoch);
      const bool woken = co_await runtime::with_timeout(left, std::move(waiting));
      (void)woken;
    }
  }
  co_return std::unexpected(TransportError::invalid_config(std::string(kResponderFailed)));
}

asio::awaitable<std::expected<Connection, TransportError>> hole_punch_within(Endpoint endpoint,
                                                                             std::vector<udp::endpoint> candidates,
                                                                             bool initiator,
                                                                             std::chrono::nanoseconds window,
                                                                             Pacing pacing) {
  if (initiator) {
    auto punching = punch_as_initiator(std::move(endpoint), std::move(candidates), window, std::move(pacing));
    co_return co_await std::move(punching);
  }
  auto punching = punch_as_responder(std::move(endpoint), std::move(candidates), window, std::move(pacing));
  co_return co_await std::move(punching);
}

}  // namespace quenlaris::transport::punch
