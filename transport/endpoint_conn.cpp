// A connection's core: its timer, write loop (streams, datagrams, pacing), close and errors.
#include "transport/endpoint_internal.h"

#include <algorithm>
#include <cerrno>

namespace quenlaris::transport::detail {

// ---------------------------------------------------------------------------------------------
// Connection core

void ConnCore::wake() {
  wake_pending = false;
  dgram_wake_pending = false;
  if (ep->runtime_stopped()) return;
  events.notify_waiters();
  dgram_events.notify_waiters();
}

void ConnCore::wake_datagram_readers() {
  dgram_wake_pending = false;
  if (!ep->runtime_stopped()) dgram_events.notify_waiters();
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

ConnHolder::~ConnHolder() {
  std::lock_guard lock(ep->mu);
  core->holders_gone = true;
  if (!core->done() && core->conn) {
    core->close_locally(0, {});
  }
}

void ConnCore::send_packet(const std::uint8_t* data, std::size_t len) { ep->send_to(data, len, remote); }

// ngtcp2 writes each packet for a path: the current one, a path it validates (a peer that came
// back from a new address after a NAT rebinding) or the old one while that validation runs.
void ConnCore::send_packet(const std::uint8_t* data, std::size_t len, const ngtcp2_path& path) {
  if (path.remote.addrlen == 0) return send_packet(data, len);
  ep->send_to(data, len, SockAddr::from(path.remote));
}

void ConnCore::follow_path() {
  if (!conn) return;
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
  if (p && p->remote.addrlen > 0) remote = SockAddr::from(p->remote);
}

void ConnCore::credit(std::int64_t id, std::size_t n) {
  if (!conn || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, id, n);  // fails harmlessly once the stream is closed
  ngtcp2_conn_extend_max_offset(conn, n);
}

void ConnCore::maybe_erase(std::int64_t id) { settle(id); }

// A stream the peer opened counts against its limit until the protocol is done with it and the
// application has taken it and read it to its end (or given it up), so that a peer cannot pile
// up streams nobody reads.
void ConnCore::settle(std::int64_t id) {
  auto* s = stream(id);
  if (!s) return;
  // ngtcp2 0.12 does not report the close of a peer's unidirectional stream whose end arrived;
  // for those the end (or a reset) is the protocol's last word.
  bool protocol_done = s->ngtcp2_closed || (!s->bidi && !s->local && (s->rx_fin || s->rx_reset));
  if (!s->local && !s->credit_returned && protocol_done && s->accepted &&
      (s->recv_released || s->rx_reset || s->rx_stopped || (s->rx_fin && s->rx_bytes == 0))) {
    s->credit_returned = true;
    if (conn) {
      if (s->bidi) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  if (protocol_done && s->send_released && s->recv_released) streams.erase(id);
}

std::optional<std::size_t> ConnCore::max_datagram_size_locked() const {
  if (!conn || phase == Phase::Handshaking) return std::nullopt;
  auto* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
  std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  std::size_t dcid = ngtcp2_conn_get_dcid(conn)->datalen;
  // Short header (1 + DCID + packet number of up to 4), AEAD tag 16, DATAGRAM frame type 1 and a
  // length of up to 2 bytes.
  std::size_t overhead = 1 + dcid + 4 + 16 + 3;
  std::size_t by_path = path > overhead ? path - overhead : 0;
  std::size_t by_peer = rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
  return std::min(by_path, by_peer);
}

void ConnCore::finish(ConnectionError e, bool remove_now) {
  if (!error) error = std::move(e);
  if (remove_now || !conn) {
    phase = Phase::Closed;
    if (timer) timer->cancel();
    ep->remove_conn(this);
  } else {
    phase = Phase::Closing;
  }
  wake();
}

void ConnCore::close_locally(std::uint64_t code, std::string_view reason) {
  if (done() || !conn) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  error = conn_error(ConnectionError::Kind::LocallyClosed);
  if (n > 0) {
    buf.resize(static_cast<std::size_t>(n));
    follow_path();
    send_packet(buf.data(), buf.size(), ps.path);
    close_packet = std::move(buf);
    // Stay for three probe time-outs to repeat the close to a peer that missed it.
    closing_until = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
    phase = Phase::Closing;
    wake();
    arm_timer();
  } else {
    finish(conn_error(ConnectionError::Kind::LocallyClosed), true);
  }
}

void ConnCore::fail_with(int liberr) {
  if (done() || !conn) return;
  ngtcp2_connection_close_error ccerr;
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n), ps.path);
  finish(conn_error(ConnectionError::Kind::TransportError, ccerr.error_code, ngtcp2_strerror(liberr)), true);
}

void ConnCore::on_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (stateless_reset) {
        finish(conn_error(ConnectionError::Kind::Reset), true);
        return;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        finish(conn_error(ConnectionError::Kind::ApplicationClosed, ccerr.error_code, std::move(reason)), true);
      else
        finish(conn_error(ConnectionError::Kind::ConnectionClosed, ccerr.error_code, std::move(reason)), true);
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      finish(conn_error(ConnectionError::Kind::VersionMismatch), true);
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish(conn_error(ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)), true);
      return;
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    default:
      fail_with(rv);
  }
}

void ConnCore::arm_timer() {
  if (!conn || phase == Phase::Closed || ep->runtime_stopped()) return;
  ngtcp2_tstamp at = phase == Phase::Closing ? closing_until : std::min(ngtcp2_conn_get_expiry(conn), stall_check_at);
  if (at == timer_at) return;
  timer_at = at;
  if (!timer) timer.emplace(ep->strand);
  if (at == UINT64_MAX) {
    timer->cancel();
    return;
  }
  timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer->async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) c->on_timer();
  });
}

void ConnCore::on_timer() {
  auto keep_ep = ep_weak.lock();
  if (!keep_ep) return;
  std::lock_guard lock(ep->mu);
  timer_at = UINT64_MAX;
  if (!conn || phase == Phase::Closed) return;
  if (phase == Phase::Closing) {
    if (now_ts() >= closing_until) finish(lost(), true);
    else arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
      finish(conn_error(ConnectionError::Kind::TimedOut), true);
    else
      fail_with(rv);
    return;
  }
  flush();
}

void ConnCore::flush(bool pace) {
  if (!conn || done()) {
    deliver_wakes();
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();
  std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  // ngtcp2 paces out its send quantum (about a dozen packets on loopback) per flush; a video
  // frame queued as one burst may leave whole up to kBurstBytes, so that it does not wait for
  // several pacing timers. The congestion window still bounds what is in flight.
  std::size_t budget = std::max<std::size_t>(std::max(ngtcp2_conn_get_send_quantum(conn), kBurstBytes) / max_payload, 1);
  budget = std::min<std::size_t>(budget, kBatch - 1);  // a slot stays for the anchor below
  bool dgram_fresh_packet = true;  // the pending datagram was offered to an empty packet
  bool dgram_held = false;         // datagrams wait for room this flush
  // The datagrams of a flush are followed by an empty STREAM frame on a stream the peer knows (a
  // session's control stream), which ngtcp2 arms its probe timeout for; whatever acknowledges it
  // settles the datagrams before it.
  bool anchor_due = false;
  bool pto_probe = false;  // ngtcp2's probe timeout fired: its probes may pass the full window
  stall_check_at = UINT64_MAX;
  ngtcp2_duration stall_after;
  std::size_t reserve;
  {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    stall_after = std::max<ngtcp2_duration>(2 * cs.smoothed_rtt, 5 * NGTCP2_MILLISECONDS);
    pto_probe = cs.pto_count > 0 && cs.pto_count != pto_seen;
    pto_seen = cs.pto_count;
    if (cs.bytes_in_flight < in_flight_after_flush || cs.bytes_in_flight == 0) {
      last_progress = ts;
      probes_unanswered = 0;
      next_probe_at = 0;
    }
    // At most three packets, and never the whole window: a window shrunk by loss to a couple of
    // packets must still carry datagrams.
    constexpr std::size_t kReservedPackets = 3;
    std::size_t window_packets = static_cast<std::size_t>(cs.cwnd) / max_payload;
    reserve = std::min(kReservedPackets, window_packets > 1 ? window_packets - 1 : 0) * max_payload;
  }
  const bool stalled = last_progress + stall_after <= ts;
  // Packets of one flush leave together in one sendmmsg(), a batch per path: ngtcp2 names the
  // path of every packet it writes, and while it validates a peer's new address some go to the
  // new path and some to the old.
  thread_local std::vector<std::uint8_t> batch(kBatch * kMaxUdpPayload);
  std::size_t lens[kBatch];
  std::size_t pkts = 0;
  follow_path();
  SockAddr batch_to = remote;
  auto send_batch = [&] {
    ep->send_batch(batch.data(), kMaxUdpPayload, lens, pkts, batch_to);
    pkts = 0;
  };
  // Files the packet just written at slot `pkts` under its path.
  auto add_packet = [&](std::size_t len) {
    const SockAddr to = ps.path.remote.addrlen > 0 ? SockAddr::from(ps.path.remote) : remote;
    if (pkts > 0 && !(to == batch_to)) {
      std::uint8_t* slot = batch.data() + pkts * kMaxUdpPayload;
      send_batch();
      std::memmove(batch.data(), slot, len);
    }
    batch_to = to;
    lens[pkts++] = len;
  };
  struct SendOnExit {
    decltype(send_batch)& f;
    ~SendOnExit() { f(); }
  } send_on_exit{send_batch};

  // An empty datagram, which the peer acknowledges and does not hand on.
  auto write_probe = [&](std::uint8_t* buf) {
    int accepted = 0;
    ngtcp2_vec v{nullptr, 0};
    auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, max_payload, &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_NONE, kProbeDatagramId | dgram_next_id, &v, 0, ts);
    if (n > 0) {
      add_packet(static_cast<std::size_t>(n));
      anchor_due = true;
    }
  };

  // A stream waiting for credit is offered again once per flush: ngtcp2 0.12 tells of a peer's
  // STOP_SENDING only when the stream is next written, and after one no credit comes, so a writer
  // waiting for it would wait as long as the connection lasts.
  for (auto& [id, st] : streams) st->send_blocked = false;
  while (pkts < budget || (anchor_due && pkts < kBatch)) {
    std::uint8_t* buf = batch.data() + pkts * kMaxUdpPayload;
    if (pto_probe) {
      pto_probe = false;
      write_probe(buf);
      continue;
    }
    if (!dgram_tx.empty() && !dgram_held && pkts < budget) {
      std::size_t left = ngtcp2_conn_get_cwnd_left(conn);
      if (left < max_payload + reserve) {
        if (stalled && left > 0 && next_probe_at <= ts) {
          dgram_held = true;
          write_probe(buf);
          next_probe_at = ts + (stall_after << std::min(probes_unanswered, 6u));
          ++probes_unanswered;
          stall_check_at = next_probe_at;
          continue;
        } else {
          dgram_held = true;
          if (!stalled) stall_check_at = last_progress + stall_after;
          else if (left > 0) stall_check_at = next_probe_at;
          continue;
        }
      }
      auto& d = dgram_tx.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, max_payload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgram_next_id, &v, d.empty() ? 0 : 1, ts);
      if (n == NGTCP2_ERR_WRITE_MORE) {
        anchor_due = true;
        ++dgrams_sent;
        ++dgram_next_id;
        dgram_tx_bytes -= d.size();
        dgram_tx.pop_front();
        dgram_fresh_packet = false;
        continue;
      }
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
          // The peer takes no datagrams, or none this large.
          dgram_tx_bytes -= d.size();
          dgram_tx.pop_front();
          continue;
        }
        send_batch();
        fail_with(static_cast<int>(n));
        return;
      }
      if (accepted) {
        anchor_due = true;
        ++dgrams_sent;
        ++dgram_next_id;
        dgram_tx_bytes -= d.size();
        dgram_tx.pop_front();
      }
      if (n == 0) {
        if (!accepted) {
          if (dgram_fresh_packet && ngtcp2_conn_get_cwnd_left(conn) >= max_payload) {
            // Not limited by congestion: the datagram no longer fits the path. Drop it.
            dgram_tx_bytes -= d.size();
            dgram_tx.pop_front();
            continue;
          }
          break;
        }
        continue;
      }
      add_packet(static_cast<std::size_t>(n));
      dgram_fresh_packet = true;
      continue;
    }

    // Streams, round robin, skipping those blocked by flow control.
    StreamState* s = nullptr;
    if (!streams.empty()) {
      auto it = streams.upper_bound(rr_next);
      for (std::size_t i = 0; i < streams.size(); ++i, ++it) {
        if (it == streams.end()) it = streams.begin();
        if (it->second->has_pending_send() && !it->second->send_blocked) {
          s = it->second.get();
          break;
        }
      }
    }
    std::int64_t sid = -1;
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    const bool anchoring = !s && anchor_due;
    // Past the budget only the anchor's packet goes, and it is closed: none may stay pending.
    std::uint32_t flags = anchoring || pkts >= budget ? NGTCP2_WRITE_STREAM_FLAG_NONE : NGTCP2_WRITE_STREAM_FLAG_MORE;
    StreamState* anchor = nullptr;
    if (anchoring) {
      anchor_due = false;
      if ((anchor = anchor_stream())) sid = anchor->id;
      else if (pkts >= budget) break;
    }
    if (s) {
      anchor_due = false;  // stream data arms the timer itself
      sid = s->id;
      rr_next = sid;
      std::uint64_t pos = s->sent;
      for (auto& ch : s->chunks) {
        if (nvec == std::size(vecs)) break;
        std::uint64_t end = ch.offset + ch.data.size();
        if (end <= pos) continue;
        std::size_t skip = static_cast<std::size_t>(pos - ch.offset);
        vecs[nvec++] = ngtcp2_vec{ch.data.data() + skip, ch.data.size() - skip};
        pos = end;
      }
      if (s->fin_requested && pos == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize consumed = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, max_payload, &consumed, flags, sid, vecs, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && (s || anchor)) {
        if (s) s->send_blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && (s || anchor)) {
        // Not reset by us, so the peer sent STOP_SENDING (ngtcp2 answered it with a reset). Its
        // code is known once the stream closes.
        auto* st = s ? s : anchor;
        if (!st->stopped) st->stopped = 0;
        wake();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s && consumed >= 0) {
          s->sent += static_cast<std::uint64_t>(consumed);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
        }
        continue;
      }
      send_batch();
      fail_with(static_cast<int>(n));
      return;
    }
    if (s && consumed >= 0) {
      s->sent += static_cast<std::uint64_t>(consumed);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
    }
    if (n == 0) break;
    add_packet(static_cast<std::size_t>(n));
  }
  send_batch();
  follow_path();
  if (pace) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    in_flight_after_flush = cs.bytes_in_flight;
  }
  arm_timer();
  deliver_wakes();
}

}  // namespace quenlaris::transport::detail
