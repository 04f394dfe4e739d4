// The endpoint's core: the socket's receive loop and batched sends, demultiplexing, incoming
// attempts with their limits and Retry, TLS credentials and the making of connections.
#include "transport/endpoint_internal.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>

namespace quenlaris::transport::detail {

// ---------------------------------------------------------------------------------------------
// Endpoint core

EndpointCore::~EndpointCore() {
  if (server_cred) gnutls_certificate_free_credentials(server_cred);
  if (client_cred) gnutls_certificate_free_credentials(client_cred);
}

void EndpointCore::send_to(const std::uint8_t* data, std::size_t len, const SockAddr& to) {
  for (;;) {
    auto n = ::sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.storage), to.len);
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer drops the packet; QUIC's loss recovery sends it again.
    return;
  }
}

void EndpointCore::send_batch(const std::uint8_t* base, std::size_t stride, const std::size_t* lens,
                              std::size_t count, const SockAddr& to) {
  count = std::min(count, kBatch);
  std::size_t i = 0;
  while (i < count && gso.load(std::memory_order_relaxed)) {
    // A run of packets of one size; the last of a run may be shorter. The kernel takes at most
    // 64 segments and 64 KiB in one send.
    constexpr std::size_t kMaxSegments = 64, kMaxBytes = 65000;
    const std::size_t size = lens[i];
    std::size_t j = i + 1, bytes = size;
    while (j < count && j - i < kMaxSegments && lens[j] <= size && bytes + lens[j] <= kMaxBytes) {
      bytes += lens[j];
      if (lens[j++] < size) break;
    }
    if (j - i == 1) {
      send_to(base + i * stride, lens[i], to);
    } else if (!send_segmented(base + i * stride, stride, lens + i, j - i, to)) {
      break;  // no segmentation here: the rest goes one packet per message
    }
    i = j;
  }
  if (i < count) send_mmsg(base + i * stride, stride, lens + i, count - i, to);
}

bool EndpointCore::send_segmented(const std::uint8_t* base, std::size_t stride, const std::size_t* lens,
                                  std::size_t count, const SockAddr& to) {
  iovec iov[kBatch];
  for (std::size_t i = 0; i < count; ++i) iov[i] = iovec{const_cast<std::uint8_t*>(base + i * stride), lens[i]};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to.storage);
  msg.msg_namelen = to.len;
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  auto* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto segment = static_cast<std::uint16_t>(lens[0]);
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    // A full socket buffer loses these packets (loss recovery resends them); anything else means
    // segmentation is not available: send them, and everything after, one per message.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return true;
    gso.store(false, std::memory_order_relaxed);
    return false;
  }
}

void EndpointCore::send_mmsg(const std::uint8_t* base, std::size_t stride, const std::size_t* lens,
                             std::size_t count, const SockAddr& to) {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  count = std::min(count, kBatch);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = iovec{const_cast<std::uint8_t*>(base + i * stride), lens[i]};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.storage);
    msgs[i].msg_hdr.msg_namelen = to.len;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < count) {
    int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      ++done;  // a full socket buffer or an error: this packet is lost, loss recovery resends
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
}

void EndpointCore::start() {
  asio::co_spawn(strand, receive_loop(), asio::detached);
}

// Receiving takes up to kRecvSlots messages per recvmmsg(); with UDP receive offload one message
// may carry several equal-sized datagrams of one sender (a peer's segmented burst on loopback
// stays whole), cut up here. A frame's datagrams then cost a few system calls and one wake-up.
asio::awaitable<void> EndpointCore::receive_loop() {
  auto self_ref = shared_from_this();
  constexpr std::size_t kRecvSlots = 8, kRecvSlot = 65536;  // a slot holds any UDP payload
  // Not zeroed: pages the kernel never writes stay unallocated.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kRecvSlots * kRecvSlot]);
  int on = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // without it, one datagram a message
  std::array<SockAddr, kRecvSlots> from;
  std::array<iovec, kRecvSlots> iov;
  std::array<mmsghdr, kRecvSlots> msgs;
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRecvSlots> control;
  for (;;) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    {
      std::lock_guard lock(mu);
      if (closed && conns.empty()) break;
    }
    for (int round = 0; round < 32; ++round) {
      for (std::size_t i = 0; i < kRecvSlots; ++i) {
        iov[i] = iovec{buf.get() + i * kRecvSlot, kRecvSlot};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i].storage;
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i].storage);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof(control[i].bytes);
      }
      int n = ::recvmmsg(fd, msgs.data(), kRecvSlots, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN, or an ICMP error reported on the socket: nothing to read now
      }
      std::lock_guard lock(mu);
      for (int i = 0; i < n; ++i) {
        auto& h = msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        from[i].len = h.msg_namelen;
        const std::size_t len = msgs[i].msg_len;
        std::size_t segment = len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
        const std::uint8_t* base = buf.get() + static_cast<std::size_t>(i) * kRecvSlot;
        for (std::size_t off = 0; off < len; off += segment) on_datagram(base + off, std::min(segment, len - off), from[i]);
      }
      if (static_cast<std::size_t>(n) < kRecvSlots) break;
    }
    std::lock_guard lock(mu);
    auto touched = std::move(dirty);
    dirty.clear();
    // Readers first: they start waking while the acknowledgements go out.
    for (auto& c : touched) c->deliver_wakes();
    for (auto& c : touched) c->flush();
  }
  std::error_code ignored;
  socket.close(ignored);
}

void EndpointCore::on_datagram(const std::uint8_t* data, std::size_t len, const SockAddr& from) {
  if (len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == 0 || rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid.end() && rv == 0) {
      auto c = it->second;
      if (c->phase == ConnCore::Phase::Closing) {
        if (!c->close_packet.empty()) c->send_packet(c->close_packet.data(), c->close_packet.size());
        return;
      }
      if (!c->conn || c->phase == ConnCore::Phase::Closed) return;
      ngtcp2_path path{local.addr(), from.addr(), nullptr};
      ngtcp2_pkt_info pi{};
      int r = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now_ts());
      if (r != 0) c->on_read_error(r);
      if (!c->done() && std::find(dirty.begin(), dirty.end(), c) == dirty.end()) dirty.push_back(c);
      return;
    }
  }
  // Our own non-QUIC datagrams (relay binding, punching).
  for (auto& p : raw_prefixes) {
    if (len >= p.size() && std::memcmp(data, p.data(), p.size()) == 0) {
      if (raw_queue.size() < kMaxRawQueue) {
        raw_queue.push_back(RawDatagram{std::vector<std::uint8_t>(data, data + len), plain(from.to_endpoint())});
        if (!runtime_stopped()) events.notify_waiters();
      }
      return;
    }
  }
  if (!server || closed) return;
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::uint8_t out[256];
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, static_cast<std::uint8_t>(randombytes_random()),
                                                  vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send_to(out, static_cast<std::size_t>(n), from);
    return;
  }
  if (rv != 0) return;
  auto key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = pending.find(key); it != pending.end()) {
    if (!it->second->decided && it->second->packets.size() < kMaxPacketsPerIncoming)
      it->second->packets.emplace_back(data, data + len);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  drop_stale_incoming();
  bool proven = false;
  ngtcp2_cid odcid{};
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(),
                                         retry_secret.size(), hd.version, from.addr().addr, from.len, &hd.dcid,
                                         kRetryTokenLifetime, now_ts()) != 0) {
      refuse_initial(hd, from, NGTCP2_INVALID_TOKEN);
      return;
    }
    proven = true;
  }
  if (accept_queue.size() >= kMaxPendingIncoming) {
    refuse_initial(hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  auto host = from.host_key();
  switch (limits.decide(host, proven)) {
    case Admission::Refuse: refuse_initial(hd, from, NGTCP2_CONNECTION_REFUSED); return;
    case Admission::Retry: send_retry(hd, from); return;
    case Admission::Admit: break;
  }
  auto in = std::make_shared<IncomingState>();
  in->ep = shared_from_this();
  in->hd = hd;
  in->hd.token = {nullptr, 0};  // points into the packet
  in->dcid = hd.dcid;
  in->scid = hd.scid;
  in->remote = from;
  in->key = key;
  in->host = std::move(host);
  in->counted = true;
  in->retried = proven;
  in->odcid = odcid;
  in->packets.emplace_back(data, data + len);
  pending[key] = in;
  accept_queue.push_back(in);
  if (!runtime_stopped()) events.notify_waiters();
}

void EndpointCore::refuse(IncomingState& in) {
  if (in.decided) return;
  in.decided = true;
  pending.erase(in.key);
  release_half_open(in);
  std::uint8_t out[kMaxUdpPayload];
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, in.hd.version, &in.scid, &in.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send_to(out, static_cast<std::size_t>(n), in.remote);
}

// Refuses an attempt without keeping anything of it.
void EndpointCore::refuse_initial(const ngtcp2_pkt_hd& hd, const SockAddr& to, std::uint64_t code) {
  std::uint8_t out[kMaxUdpPayload];
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid, code, nullptr, 0);
  if (n > 0) send_to(out, static_cast<std::size_t>(n), to);
}

// Asks the client to come again with a token that proves it receives at its address. Nothing is
// kept: the token itself carries what the next attempt needs.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& to) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kCidLen;
  randombytes_buf(retry_scid.data, kCidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_secret.data(), retry_secret.size(), hd.version,
                                                     to.addr().addr, to.len, &retry_scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::uint8_t out[kMaxUdpPayload];
  auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenlen));
  if (n > 0) send_to(out, static_cast<std::size_t>(n), to);
}

// Attempts nobody took from the accept queue within a handshake's time give their place back.
void EndpointCore::drop_stale_incoming() {
  const auto now = std::chrono::steady_clock::now();
  while (!accept_queue.empty() &&
         (accept_queue.front()->decided || now - accept_queue.front()->arrived > cfg->handshake_timeout)) {
    auto in = std::move(accept_queue.front());
    accept_queue.pop_front();
    refuse(*in);
  }
}

void EndpointCore::remove_conn(ConnCore* c) {
  for (auto& k : c->cids) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second.get() == c) by_cid.erase(it);
  }
  c->cids.clear();
  auto keep = c->shared_from_this();
  release_half_open(*c);
  std::erase_if(conns, [c](auto& p) { return p.get() == c; });
  std::erase_if(dirty, [c](auto& p) { return p.get() == c; });
  if (c->timer) c->timer->cancel();
  // The ngtcp2 object stays until the core goes: callbacks may still be on the stack.
  maybe_shutdown();
}

void EndpointCore::close_all(std::uint64_t code, std::string_view reason) {
  auto list = conns;
  for (auto& c : list) {
    if (!c->done()) c->close_locally(code, reason);
    c->finish(conn_error(ConnectionError::Kind::LocallyClosed), true);
  }
}

void EndpointCore::maybe_shutdown() {
  if (!(handles_gone || closed) || !conns.empty()) return;
  closed = true;
  for (auto& in : accept_queue) {
    in->decided = true;
    release_half_open(*in);
  }
  accept_queue.clear();
  pending.clear();
  if (runtime_stopped()) return;
  events.notify_waiters();
  asio::post(strand, [self = shared_from_this()] {
    std::error_code ignored;
    self->socket.close(ignored);
  });
}

// ---------------------------------------------------------------------------------------------
// TLS credentials and new connections

std::expected<gnutls_certificate_credentials_t, TransportError> make_client_cred() {
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  // No trust store and no verification call: any certificate is accepted, while GnuTLS still
  // checks the TLS 1.3 CertificateVerify signature against the presented key.
  return cred;
}

namespace {

std::expected<gnutls_certificate_credentials_t, TransportError> server_cred_from(const tls::Certificate& cert) {
  if (cert.chain.empty()) return std::unexpected(TransportError::tls("certificado vacío"));
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  gnutls_datum_t c{const_cast<unsigned char*>(cert.chain[0].data()), static_cast<unsigned>(cert.chain[0].size())};
  gnutls_datum_t k{const_cast<unsigned char*>(cert.private_key_pkcs8.data()),
                   static_cast<unsigned>(cert.private_key_pkcs8.size())};
  rv = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  }
  return cred;
}

}  // namespace

std::expected<gnutls_certificate_credentials_t, TransportError> make_server_cred(
    const std::shared_ptr<const tls::Certificate>& given) {
  if (given) return server_cred_from(*given);
  auto cert = tls::ephemeral_certificate();
  if (!cert) return std::unexpected(cert.error());
  return server_cred_from(*cert);
}

std::expected<std::shared_ptr<ConnCore>, TransportError> EndpointCore::make_client(const udp::endpoint& to,
                                                                                  std::string_view name,
                                                                                  endpoint::Config ccfg) {
  if (closed) return std::unexpected(TransportError::connect("el endpoint está cerrado"));
  auto mapped = for_socket(to, local_ep);
  if (!mapped) {
    if (!ipv6_available()) return std::unexpected(TransportError::connect(std::string(kNoIpv6)));
    return std::unexpected(TransportError::connect("familia de direcciones incompatible con el socket"));
  }
  if (to.port() == 0 || to.address().is_unspecified())
    return std::unexpected(TransportError::connect("dirección de destino inválida"));
  if (name.empty() || name.size() > 253)
    return std::unexpected(TransportError::connect("nombre de servidor inválido"));
  if (!ccfg) ccfg = cfg;
  auto c = std::make_shared<ConnCore>(shared_from_this(), ccfg, false, SockAddr::from(*mapped));
  c->local = local;

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_path path{local.addr(), c->remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(settings, *ccfg);
  ngtcp2_transport_params params;
  fill_params(params, *ccfg);
  auto cbs = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cbs, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) return std::unexpected(TransportError::connect(ngtcp2_strerror(rv)));

  rv = gnutls_init(&c->session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  if ((rv = gnutls_priority_set_direct(c->session, tls::kPriority, nullptr)) < 0 ||
      (rv = gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, client_cred)) < 0)
    return std::unexpected(TransportError::tls(gnutls_strerror(rv)));
  if (ngtcp2_crypto_gnutls_configure_client_session(c->session) != 0)
    return std::unexpected(TransportError::tls("no se pudo preparar la sesión QUIC del cliente"));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ccfg->alpn.data())),
                      static_cast<unsigned>(ccfg->alpn.size())};
  gnutls_alpn_set_protocols(c->session, &alpn, 1, 0);
  std::string sni(name);
  gnutls_server_name_set(c->session, GNUTLS_NAME_DNS, sni.data(), sni.size());
  c->conn_ref.get_conn = get_conn;
  c->conn_ref.user_data = c.get();
  gnutls_session_set_ptr(c->session, &c->conn_ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(ccfg->keep_alive_interval.count()));

  auto key = cid_key(scid);
  c->cids.push_back(key);
  register_cid(key, c);
  conns.push_back(c);
  c->flush();
  return c;
}

std::expected<std::shared_ptr<ConnCore>, ConnectionError> EndpointCore::make_server(IncomingState& in) {
  auto fail = [](std::string why) {
    return std::unexpected(conn_error(ConnectionError::Kind::TransportError, NGTCP2_INTERNAL_ERROR, std::move(why)));
  };
  if (closed) return std::unexpected(conn_error(ConnectionError::Kind::LocallyClosed));
  auto c = std::make_shared<ConnCore>(shared_from_this(), cfg, true, in.remote);
  c->local = local;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_path path{local.addr(), in.remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(settings, *cfg);
  // The handshake's time limit runs from the attempt's first packet, not from accept().
  settings.initial_ts = std::min<ngtcp2_tstamp>(
      settings.initial_ts,
      static_cast<ngtcp2_tstamp>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(in.arrived.time_since_epoch()).count()));
  ngtcp2_transport_params params;
  fill_params(params, *cfg);
  params.original_dcid = in.retried ? in.odcid : in.dcid;
  if (in.retried) {
    params.retry_scid = in.dcid;
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
  auto cbs = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->conn, &in.scid, &scid, &path, in.hd.version, &cbs, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) return fail(ngtcp2_strerror(rv));
  rv = gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return fail(gnutls_strerror(rv));
  if ((rv = gnutls_priority_set_direct(c->session, tls::kPriority, nullptr)) < 0 ||
      (rv = gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, server_cred)) < 0)
    return fail(gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(c->session) != 0) return fail("sesión TLS del servidor");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg->alpn.data())),
                      static_cast<unsigned>(cfg->alpn.size())};
  // Mandatory: a client that offers another protocol fails the handshake.
  gnutls_alpn_set_protocols(c->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  c->conn_ref.get_conn = get_conn;
  c->conn_ref.user_data = c.get();
  gnutls_session_set_ptr(c->session, &c->conn_ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(cfg->keep_alive_interval.count()));

  auto key = cid_key(scid);
  c->cids.push_back(key);
  register_cid(key, c);
  c->cids.push_back(in.key);  // the client keeps using its first DCID until it hears ours
  register_cid(in.key, c);
  conns.push_back(c);
  if (in.counted) {  // the attempt's place in the half-open limits passes to its connection
    in.counted = false;
    c->half_open = true;
    c->half_open_host = in.host;
  }

  for (auto& p : in.packets) {
    if (!c->conn || c->done()) break;
    ngtcp2_path ppath{local.addr(), in.remote.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    int r = ngtcp2_conn_read_pkt(c->conn, &ppath, &pi, p.data(), p.size(), now_ts());
    if (r != 0) {
      c->on_read_error(r);
      break;
    }
  }
  in.packets.clear();
  if (c->error) return std::unexpected(*c->error);
  c->flush();
  return c;
}

}  // namespace quenlaris::transport::detail
