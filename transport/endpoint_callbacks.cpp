// ngtcp2 callbacks and the settings and transport parameters every connection starts from.
#include "transport/endpoint_internal.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

namespace quenlaris::transport::detail {

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks (endpoint mutex held: they only run inside ngtcp2 calls we make)

namespace {

ConnCore* self(void* user_data) { return static_cast<ConnCore*>(user_data); }

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->session, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != c->cfg->alpn)
    return NGTCP2_ERR_CALLBACK_FAILURE;  // a peer that did not agree on our protocol
  c->phase = ConnCore::Phase::Open;
  c->ep->release_half_open(*c);
  c->wake_later();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto* c = self(ud);
  auto* s = c->stream(id);
  if (!s) return 0;
  if (s->recv_released || s->rx_stopped || s->rx_reset) {
    c->credit(id, len);  // nobody will read it: give the window back at once
  } else if (len > 0) {
    s->rx.emplace_back(data, data + len);
    s->rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  c->wake_later();
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                                void*) {
  auto* c = self(ud);
  auto* s = c->stream(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().data.size() <= s->acked)
    s->chunks.pop_front();
  c->wake_later();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = self(ud);
  if (c->stream(id)) return 0;
  c->add_stream(id, false);
  (ngtcp2_is_bidi_stream(id) ? c->incoming_bidi : c->incoming_uni).push_back(id);
  c->wake_later();
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  if (auto* s = c->stream(id)) {
    s->ngtcp2_closed = true;
    if (s->fin_sent) s->fin_acked = true;
    // Our sending side ended without our finish or reset: the peer asked us to stop, and the
    // close carries its code.
    bool sends = s->bidi || s->local;
    if (sends && !s->fin_sent && !s->send_reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
      s->stopped = code;
    c->settle(id);
  }
  c->wake_later();
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = self(ud);
  if (auto* s = c->stream(id)) {
    // A reset after the whole stream arrived changes nothing; otherwise unread data is void.
    if (!s->rx_fin) {
      s->rx_reset = code;
      std::size_t unread = s->rx_bytes;
      s->rx.clear();
      s->rx_bytes = 0;
      s->rx_front_pos = 0;
      if (unread) ngtcp2_conn_extend_max_offset(c->conn, unread);
    }
  }
  c->wake_later();
  return 0;
}

int cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  self(ud)->wake_later();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = self(ud);
  if (auto* s = c->stream(id)) s->send_blocked = false;
  c->wake_later();
  return 0;
}

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = self(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(*cid);
  c->cids.push_back(key);
  c->ep->register_cid(key, c->shared_from_this());
  return 0;
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self(ud);
  auto key = cid_key(*cid);
  auto it = c->ep->by_cid.find(key);
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* c = self(ud);
  if (len == 0) return 0;  // a loss probe of a stalled datagram flow (see ConnCore::flush)
  std::size_t cap = c->cfg->datagram_receive_buffer;
  if (len > cap) {
    ++c->dgrams_rx_dropped;
    return 0;
  }
  // A full buffer makes room by dropping the oldest datagrams: fresh video matters more.
  while (!c->dgram_rx.empty() && c->dgram_rx_bytes + len > cap) {
    c->dgram_rx_bytes -= c->dgram_rx.front().size();
    c->dgram_rx.pop_front();
    ++c->dgrams_rx_dropped;
  }
  c->dgram_rx.emplace_back(data, data + len);
  c->dgram_rx_bytes += len;
  ++c->dgrams_received;
  c->wake_datagram_readers_later();
  return 0;
}

int cb_lost_datagram(ngtcp2_conn*, std::uint64_t id, void* ud) {
  if (id & kProbeDatagramId) return 0;
  ++self(ud)->dgrams_lost;
  return 0;
}

int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self(ud)->stateless_reset = true;
  return 0;
}

}  // namespace

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams;
  cb.extend_max_local_streams_uni = cb_extend_max_local_streams;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.rand = rand_cb;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.recv_datagram = cb_recv_datagram;
  cb.lost_datagram = cb_lost_datagram;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const endpoint::TransportConfig& cfg) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  switch (cfg.congestion) {
    case endpoint::CongestionControl::Bbr: s.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case endpoint::CongestionControl::Cubic: s.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case endpoint::CongestionControl::Reno: s.cc_algo = NGTCP2_CC_ALGO_RENO; break;
  }
  // The initial MTU and the minimum are ngtcp2's own 1,200 bytes; PMTUD may go higher.
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.no_pmtud = cfg.mtu_discovery ? 0 : 1;
  s.max_window = cfg.max_connection_window;
  s.max_stream_window = cfg.max_stream_window;
  s.handshake_timeout = static_cast<ngtcp2_duration>(cfg.handshake_timeout.count());
}

void fill_params(ngtcp2_transport_params& p, const endpoint::TransportConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = cfg.stream_receive_window;
  p.initial_max_data = cfg.connection_receive_window;
  p.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = cfg.max_concurrent_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.max_idle_timeout.count());
  p.max_datagram_frame_size = cfg.max_datagram_frame_size;
}

}  // namespace quenlaris::transport::detail
