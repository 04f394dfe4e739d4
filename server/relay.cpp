#include "server/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "crypto/entropy.h"
#include "crypto/primitives.h"

namespace quenlaris::server {

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kMaxDatagram = 65'536;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

struct RawAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

RawAddress to_raw(const asio::ip::udp::endpoint& address) {
  RawAddress raw;
  std::memcpy(&raw.storage, address.data(), address.size());
  raw.length = static_cast<socklen_t>(address.size());
  return raw;
}

std::optional<asio::ip::udp::endpoint> from_raw(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return asio::ip::udp::endpoint(asio::ip::address_v4(bytes), ntohs(in.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return asio::ip::udp::endpoint(asio::ip::address_v6(bytes), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

// An unspecified address (either family) gives one dual-stack IPv6 socket, so IPv4 clients (as
// mapped addresses) and IPv6 ones share the relay; where IPv6 is missing, the IPv4 socket.
std::expected<int, std::string> bind_socket(asio::ip::udp::endpoint address) {
  const bool dual = address.address().is_unspecified();
  if (dual && address.address().is_v4()) {
    auto v6 = bind_socket(asio::ip::udp::endpoint(asio::ip::address_v6::any(), address.port()));
    if (v6) return v6;
  }
  const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  int size = kSocketBuffer;
  // A refused size keeps the system's default; the relay still works, only less smoothly.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (family == AF_INET6 && dual) {
    int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  auto raw = to_raw(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&raw.storage), raw.length) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("no se pudo abrir " + address.address().to_string() + ":" +
                           std::to_string(address.port()) + ": " + why);
  }
  return fd;
}

// Constant time, so a forger learns nothing from how fast a wrong cookie is dropped.
bool same(const proto::relay::Cookie& a, const proto::relay::Cookie& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

asio::ip::udp::endpoint local_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return from_raw(storage).value_or(asio::ip::udp::endpoint{});
}

}  // namespace

std::expected<std::unique_ptr<Relay>, std::string> Relay::start(const asio::ip::udp::endpoint& bind,
                                                                RelayTimings timings, RelayBehaviour behaviour) {
  auto fd = bind_socket(bind);
  if (!fd) return std::unexpected(fd.error());
  int other = -1;
  if (behaviour == RelayBehaviour::AcknowledgeFromOtherPort) {
    auto o = bind_socket(asio::ip::udp::endpoint(bind.address(), 0));
    if (!o) {
      ::close(*fd);
      return std::unexpected(o.error());
    }
    other = *o;
  }
  std::unique_ptr<Relay> relay(new Relay(*fd, other, local_of(*fd), timings, behaviour));
  relay->thread_ = std::thread([r = relay.get()] { r->run(); });
  return relay;
}

Relay::Relay(int fd, int other_fd, asio::ip::udp::endpoint local, RelayTimings timings, RelayBehaviour behaviour)
    : fd_(fd), other_fd_(other_fd), local_(std::move(local)), timings_(timings), behaviour_(behaviour) {
  // Without entropy the secret stays zero: cookies are then guessable, but still bound to the
  // address, token and period, and the relay keeps working.
  (void)crypto::entropy::system().fill(secret_);
  if (timings_.cookie_period <= std::chrono::nanoseconds::zero()) timings_.cookie_period = std::chrono::seconds(10);
}

Relay::~Relay() { stop(); }

void Relay::stop() {
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (other_fd_ >= 0) ::close(other_fd_);
  fd_ = other_fd_ = -1;
}

RelayTokens Relay::create_session() {
  RelayTokens tokens;
  auto& entropy = crypto::entropy::system();
  std::lock_guard lock(mutex_);
  // A token collision is astronomically unlikely; drawing again keeps every token unique anyway.
  do {
    if (!entropy.fill(tokens.requester) || !entropy.fill(tokens.target)) continue;
  } while (by_token_.contains(tokens.requester) || by_token_.contains(tokens.target) ||
           tokens.requester == tokens.target);
  const auto id = next_session_++;
  Session session;
  session.sides[0].token = tokens.requester;
  session.sides[1].token = tokens.target;
  session.created = session.last_forward = std::chrono::steady_clock::now();
  sessions_.emplace(id, session);
  by_token_[tokens.requester] = {id, 0};
  by_token_[tokens.target] = {id, 1};
  return tokens;
}

std::size_t Relay::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

Relay::Key Relay::key_of(const asio::ip::udp::endpoint& address) {
  Key key{};
  if (address.address().is_v4()) {
    auto b = address.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), key.first.begin());
  } else {
    key.first = address.address().to_v6().to_bytes();
    key.first[0] ^= 0x80;  // keeps v6 keys apart from v4 ones with the same first bytes
  }
  key.second = address.port();
  return key;
}

std::int64_t Relay::period_of(std::chrono::steady_clock::time_point t) const {
  return static_cast<std::int64_t>(t.time_since_epoch() / timings_.cookie_period);
}

proto::relay::Cookie Relay::cookie_for(const asio::ip::udp::endpoint& from, const proto::relay::RelayToken& token,
                                       std::int64_t period) const {
  const Key key = key_of(from);
  std::array<std::uint8_t, 8> when{};
  for (std::size_t i = 0; i < when.size(); ++i) when[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(period) >> (8 * i));
  const std::array<std::uint8_t, 2> port{static_cast<std::uint8_t>(key.second >> 8), static_cast<std::uint8_t>(key.second)};
  static constexpr std::string_view kContext = "quenlaris-relay-cookie";
  const std::span<const std::uint8_t> parts[] = {
      std::span(reinterpret_cast<const std::uint8_t*>(kContext.data()), kContext.size()),
      secret_, when, key.first, port, token};
  std::array<std::uint8_t, 32> digest{};
  (void)crypto::primitives::blake2s(parts, digest);
  proto::relay::Cookie cookie{};
  std::copy_n(digest.begin(), cookie.size(), cookie.begin());
  return cookie;
}

void Relay::bind_locked(std::uint64_t session_id, int side_index, const asio::ip::udp::endpoint& from,
                        std::chrono::steady_clock::time_point now) {
  auto& side = sessions_.at(session_id).sides[side_index];
  if (side.bound != from) {
    if (side.bound) by_address_.erase(key_of(*side.bound));
    // One address is one side: a socket that proved itself for another token leaves that one.
    if (auto held = by_address_.find(key_of(from)); held != by_address_.end()) {
      sessions_.at(held->second.first).sides[held->second.second].bound.reset();
      by_address_.erase(held);
    }
    side.bound = from;
    by_address_[key_of(from)] = {session_id, side_index};
  }
  side.proven_at = now;
  side.received = 0;
}

std::optional<Relay::Action> Relay::handle(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Binds and echoes only of tokens issued here, at their exact lengths: a QUIC packet can start
  // with 'Q'. A bind changes nothing; it only earns its source a cookie.
  if (data.size() == proto::relay::kBindLen) {
    if (auto token = proto::relay::parse_bind(data); token && by_token_.contains(*token))
      return Action{from, Reply::Cookie, cookie_for(from, *token, period_of(now))};
  }
  if (data.size() == proto::relay::kEchoLen) {
    if (auto echo = proto::relay::parse_echo(data)) {
      if (auto t = by_token_.find(echo->first); t != by_token_.end()) {
        const auto period = period_of(now);
        const bool valid = same(echo->second, cookie_for(from, echo->first, period)) ||
                           same(echo->second, cookie_for(from, echo->first, period - 1));
        if (!valid) return Action{from, Reply::Cookie, cookie_for(from, echo->first, period)};
        bind_locked(t->second.first, t->second.second, from, now);
        return Action{from, Reply::Ack, {}};
      }
    }
  }
  auto a = by_address_.find(key_of(from));
  if (a == by_address_.end()) return std::nullopt;
  auto& session = sessions_.at(a->second.first);
  auto& other = session.sides[1 - a->second.second];
  if (!other.bound) return std::nullopt;
  // Data goes only to an address that proved itself lately, and only so much per proof.
  if (now - other.proven_at > timings_.proof_lifetime) return std::nullopt;
  if (other.received + data.size() > timings_.proof_budget) return std::nullopt;
  other.received += data.size();
  session.last_forward = now;
  return Action{*other.bound, Reply::Forward, {}};
}

void Relay::expire(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto& s = it->second;
    const bool both = s.sides[0].bound && s.sides[1].bound;
    const auto lapsed = [&](const Side& side) { return side.bound && now - side.proven_at > timings_.proof_lifetime; };
    const bool gone = lapsed(s.sides[0]) || lapsed(s.sides[1]) ||
                      (both ? now - s.last_forward > timings_.idle_expiry : now - s.created > timings_.unbound_expiry);
    if (!gone) {
      ++it;
      continue;
    }
    for (const auto& side : s.sides) {
      by_token_.erase(side.token);
      if (side.bound) by_address_.erase(key_of(*side.bound));
    }
    it = sessions_.erase(it);
  }
}

void Relay::run() {
  std::vector<std::vector<std::uint8_t>> buffers(kBatch, std::vector<std::uint8_t>(kMaxDatagram));
  std::vector<sockaddr_storage> sources(kBatch);
  std::vector<iovec> in_iov(kBatch);
  std::vector<mmsghdr> in(kBatch);
  std::vector<RawAddress> destinations(kBatch);
  std::vector<iovec> out_iov(kBatch);
  std::vector<mmsghdr> out(kBatch);
  std::vector<mmsghdr> acks_other(kBatch);
  std::vector<iovec> ack_iov(kBatch);
  std::vector<RawAddress> ack_destinations(kBatch);
  std::vector<std::array<std::uint8_t, proto::relay::kCookieLen>> cookies(kBatch);
  static const auto ack = proto::relay::ack_packet();
  auto last_sweep = std::chrono::steady_clock::now();

  bool full_batch = false;  // the last receive filled the batch: more is probably waiting
  while (!stopping_.load()) {
    int ready = 1;
    if (!full_batch) {
      pollfd p{fd_, POLLIN, 0};
      ready = ::poll(&p, 1, 100);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sweep > std::chrono::milliseconds(500)) {
      expire(now);
      last_sweep = now;
    }
    if (ready <= 0) continue;

    for (int i = 0; i < kBatch; ++i) {
      in_iov[i] = {buffers[i].data(), buffers[i].size()};
      in[i] = {};
      in[i].msg_hdr.msg_name = &sources[i];
      in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      in[i].msg_hdr.msg_iov = &in_iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd_, in.data(), kBatch, MSG_DONTWAIT, nullptr);
    full_batch = got == kBatch;
    if (got <= 0) continue;

    int n_out = 0;
    int n_other = 0;
    for (int i = 0; i < got; ++i) {
      if (in[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      auto from = from_raw(sources[i]);
      if (!from) continue;
      std::span<const std::uint8_t> data(buffers[i].data(), in[i].msg_len);
      auto action = handle(*from, data);
      if (!action) continue;
      const bool is_ack = action->reply == Reply::Ack;
      if (is_ack && behaviour_ == RelayBehaviour::NeverAcknowledge) continue;
      if (is_ack && behaviour_ == RelayBehaviour::AcknowledgeFromOtherPort) {
        ack_destinations[n_other] = to_raw(action->to);
        ack_iov[n_other] = {const_cast<std::uint8_t*>(ack.data()), ack.size()};
        acks_other[n_other] = {};
        acks_other[n_other].msg_hdr.msg_name = &ack_destinations[n_other].storage;
        acks_other[n_other].msg_hdr.msg_namelen = ack_destinations[n_other].length;
        acks_other[n_other].msg_hdr.msg_iov = &ack_iov[n_other];
        acks_other[n_other].msg_hdr.msg_iovlen = 1;
        ++n_other;
        continue;
      }
      destinations[n_out] = to_raw(action->to);
      switch (action->reply) {
        case Reply::Ack:
          out_iov[n_out] = {const_cast<std::uint8_t*>(ack.data()), ack.size()};
          break;
        case Reply::Cookie:
          cookies[n_out] = proto::relay::cookie_packet(action->cookie);
          out_iov[n_out] = {cookies[n_out].data(), cookies[n_out].size()};
          break;
        case Reply::Forward:
          out_iov[n_out] = {buffers[i].data(), in[i].msg_len};
          break;
      }
      out[n_out] = {};
      out[n_out].msg_hdr.msg_name = &destinations[n_out].storage;
      out[n_out].msg_hdr.msg_namelen = destinations[n_out].length;
      out[n_out].msg_hdr.msg_iov = &out_iov[n_out];
      out[n_out].msg_hdr.msg_iovlen = 1;
      ++n_out;
    }
    // A full socket buffer drops what does not fit, as the network would; QUIC resends.
    for (int sent = 0; sent < n_out;) {
      const int r = ::sendmmsg(fd_, out.data() + sent, n_out - sent, MSG_DONTWAIT);
      if (r > 0) {
        sent += r;
      } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ++sent;  // this one destination refuses (unreachable, wrong family): skip only it
      } else {
        break;
      }
    }
    if (n_other > 0 && other_fd_ >= 0) (void)::sendmmsg(other_fd_, acks_other.data(), n_other, MSG_DONTWAIT);
  }
}

}  // namespace quenlaris::server
