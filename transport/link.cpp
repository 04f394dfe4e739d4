#include "transport/link.h"
#include "transport/link_noting.h"

// GCC 12 misreads the sized delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <array>
#include <atomic>
#include <mutex>

#include "transport/link_log.h"

namespace quenlaris::transport::link {

namespace handshake = crypto::handshake;

namespace detail {

// Held by every handle clone and every receiver. When the last of them goes, nobody can use what
// the reading tasks produce any more: they are stopped so that their connection holds go too.
// (The writers end by themselves once their queues close.)
// The control reader's limits and its count of bytes read but not yet taken; shared by the
// reader, the receiving end and the handles.
struct ControlBudget {
    explicit ControlBudget(ControlLimits limits) : frame(limits.frame), queued_max(limits.queued) {}
    std::atomic<std::uint64_t> frame;
    std::atomic<std::uint64_t> queued_max;
    std::atomic<std::uint64_t> queued{0};
};

struct LinkLife {
    std::shared_ptr<ControlBudget> control;
    std::vector<runtime::TaskHandle> readers;
    ~LinkLife() {
        for (auto& t : readers) t.abort();
    }
};

void control_taken(LinkLife& life, std::size_t size) {
    if (life.control) life.control->queued.fetch_sub(size, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

using detail::ControlBudget;
// How often a control reader over its byte budget looks whether the consumer took some.
constexpr auto kBudgetPoll = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

// The control cipher shared by the control writer and reader. Each operation holds the lock only
// for that one call, never across network input or output.
struct ControlCipher {
    explicit ControlCipher(handshake::ControlCrypto c) : crypto(std::move(c)) {}
    std::mutex mutex;
    handshake::ControlCrypto crypto;
};

// Tasks are started on the runtime itself, not on the strand of whoever built the link, so that
// the five tasks really run in parallel.
runtime::Executor base_executor(const runtime::Executor& ex) {
    if (const auto* strand = ex.target<asio::strand<runtime::Executor>>()) return strand->get_inner_executor();
    return ex;
}

std::uint32_t read_le32(const std::array<std::uint8_t, 4>& b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

asio::awaitable<std::expected<std::uint32_t, TransportError>> read_length(RecvStream& recv) {
    std::array<std::uint8_t, 4> prefix{};
    if (auto r = co_await recv.read_exact(prefix); !r) co_return std::unexpected(TransportError::from_read(r.error()));
    co_return read_le32(prefix);
}

asio::awaitable<std::expected<Bytes, TransportError>> read_body(RecvStream& recv, std::uint32_t length) {
    auto body = co_await recv.read_exact_bytes(length);
    if (!body) co_return std::unexpected(TransportError::from_read(body.error()));
    co_return std::move(*body);
}

// A handshake frame: before the peer is authenticated a frame may not make this side allocate more
// than the largest handshake message, so a longer one is refused from its length alone.
asio::awaitable<std::expected<Bytes, TransportError>> read_handshake_frame(RecvStream& recv) {
    auto length = co_await read_length(recv);
    if (!length) co_return std::unexpected(std::move(length.error()));
    if (*length > kMaxControlFrame) co_return std::unexpected(TransportError::control_too_large(*length, kMaxControlFrame));
    if (*length > handshake::kMaxHandshakeMessage)
        co_return std::unexpected(
            TransportError::handshake_failed(handshake::to_string(handshake::HandshakeError::too_large(*length))));
    co_return co_await read_body(recv, *length);
}

TransportError handshake_failed(const handshake::HandshakeError& e) {
    return TransportError::handshake_failed(handshake::to_string(e));
}

// One control message sealed as consecutive transport messages of at most kMaxSealedControl
// bytes of plaintext each, every piece but the last full; at least one piece.
std::expected<Bytes, handshake::HandshakeError> seal_pieces(ControlCipher& cipher, std::span<const std::uint8_t> message) {
    Bytes frame;
    std::lock_guard lock(cipher.mutex);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(kMaxSealedControl, message.size() - at);
        auto sealed = cipher.crypto.encrypt(message.subspan(at, n));
        if (!sealed) return std::unexpected(sealed.error());
        if (at == 0 && n == message.size()) return sealed;
        frame.insert(frame.end(), sealed->begin(), sealed->end());
        at += n;
    } while (at < message.size());
    return frame;
}

// The reverse of seal_pieces: full transport messages, then the rest as the last one. A forged,
// cut or reordered piece fails to open.
std::expected<Bytes, handshake::HandshakeError> open_pieces(ControlCipher& cipher, std::span<const std::uint8_t> frame) {
    constexpr std::size_t kPiece = handshake::kMaxTransportMessage;
    std::lock_guard lock(cipher.mutex);
    if (frame.size() <= kPiece) return cipher.crypto.decrypt(frame);
    Bytes message;
    for (std::size_t at = 0; at < frame.size(); at += kPiece) {
        auto plain = cipher.crypto.decrypt(frame.subspan(at, std::min(kPiece, frame.size() - at)));
        if (!plain) return std::unexpected(plain.error());
        message.insert(message.end(), plain->begin(), plain->end());
    }
    return message;
}

// ---- the five tasks ----

asio::awaitable<void> control_writer(SendStream send, runtime::Receiver<Bytes> queue,
                                     std::shared_ptr<ControlCipher> cipher) {
    while (auto message = co_await queue.recv()) {
        std::expected<Bytes, handshake::HandshakeError> sealed = seal_pieces(*cipher, *message);
        if (!sealed) {
            logger()->error("no se pudo cifrar el control: {}", handshake::to_string(sealed.error()));
            break;
        }
        if (auto w = co_await write_frame(send, *sealed); !w) {
            logger()->debug("se cerró el canal de control al escribir: {}", to_string(w.error()));
            break;
        }
    }
    queue.close();
    // The connection closes as soon as its last holder is gone; hold it until the peer has what
    // was written (or stopped reading), so the last messages are not cut off.
    if (send.finish()) (void)co_await send.stopped_or_acked();
}

asio::awaitable<void> control_reader(RecvStream recv, runtime::Sender<Bytes> queue,
                                     std::shared_ptr<ControlCipher> cipher, std::shared_ptr<ControlBudget> budget) {
    for (;;) {
        // Over the budget nothing more is read: the peer waits on flow control, not in memory.
        while (budget->queued.load(std::memory_order_relaxed) >= budget->queued_max.load(std::memory_order_relaxed)) {
            if (!co_await runtime::sleep_for(kBudgetPoll)) co_return;
        }
        auto frame = co_await read_frame(recv, budget->frame.load(std::memory_order_relaxed));
        if (!frame) {
            // A frame over the limit is the peer's doing and worth seeing; a stream's end is routine.
            const auto level = frame.error().kind == TransportError::ControlTooLarge ? spdlog::level::warn
                                                                                     : spdlog::level::debug;
            logger()->log(level, "se cerró el canal de control al leer: {}", to_string(frame.error()));
            co_return;
        }
        std::expected<Bytes, handshake::HandshakeError> plain = open_pieces(*cipher, *frame);
        if (!plain) {
            logger()->error("mensaje de control que no autentica: {}", handshake::to_string(plain.error()));
            co_return;
        }
        budget->queued.fetch_add(plain->size(), std::memory_order_relaxed);
        if (!co_await queue.send(std::move(*plain))) co_return;
    }
}

// The video writer's view of the connection.
class ConnectionPath final : public DatagramPath {
public:
    explicit ConnectionPath(Connection conn) : conn_(std::move(conn)) {}
    std::optional<std::size_t> max_datagram_size() const override { return conn_.max_datagram_size(); }
    std::uint64_t send_buffer_space() const override { return conn_.datagram_send_buffer_space(); }
    std::uint64_t cwnd() const override { return conn_.stats().cwnd; }
    std::chrono::nanoseconds rtt() const override { return conn_.rtt(); }
    bool is_open() const override { return !conn_.close_reason().has_value(); }
    bool send_datagram(std::span<const std::uint8_t> sealed) override { return conn_.send_datagram(sealed).has_value(); }
    bool send_datagram(Bytes&& sealed) override { return conn_.send_datagram(std::move(sealed)).has_value(); }
    void begin_burst() override { conn_.hold_datagrams(); }
    void end_burst() override { conn_.release_datagrams(); }
    void send_part() override { conn_.send_held_datagrams(); }

private:
    Connection conn_;
};

asio::awaitable<void> video_writer(Connection conn, runtime::Receiver<VideoCommand> commands,
                                   std::shared_ptr<Counters> counters, crypto::seal::MediaSender sender) {
    ConnectionPath path(std::move(conn));
    VideoSender writer(path, *counters, std::move(sender));
    asio::steady_timer timer(co_await asio::this_coro::executor);

    while (auto command = co_await commands.recv()) {
        if (auto* fec = std::get_if<VideoCommand::SetFec>(&command->value)) {
            writer.set_fec(fec->group);
            continue;
        }
        if (auto* request = std::get_if<VideoCommand::Retransmit>(&command->value)) {
            writer.retransmit(*request);
            continue;
        }
        auto& frame = std::get<VideoCommand::Frame>(command->value);
        auto prepared = writer.prepare(frame);
        frame.data.reset();
        if (!prepared) continue;
        if (prepared->key) {
            const auto deadline = Clock::now() + kKeyframeWait;
            KeyframeVerdict verdict;
            while ((verdict = writer.admit_keyframe_step(*prepared, Clock::now(), deadline)) == KeyframeVerdict::Wait) {
                timer.expires_after(kKeyframePoll);
                co_await timer.async_wait(asio::use_awaitable);
            }
            if (verdict != KeyframeVerdict::Admit) continue;
        } else if (!writer.admit_ordinary(*prepared)) {
            continue;
        }
        writer.send(std::move(*prepared));
    }
}

// The reader takes every datagram that has arrived at once, so a frame's datagrams cost one
// wake-up, and waits for the next one no longer than its next repair or give-up time.
asio::awaitable<void> video_reader(Connection conn, runtime::Sender<VideoEvent> events,
                                   std::shared_ptr<Counters> counters, crypto::seal::MediaReceiver receiver) {
    VideoReceiver reader(*counters, std::move(receiver));
    std::vector<VideoEvent> out;
    for (;;) {
        auto got = co_await conn.read_datagrams(reader.wake_at(Clock::now()));
        if (!got) {
            logger()->debug("se cerró el canal de vídeo: {}", to_string(got.error()));
            co_return;
        }
        const auto now = Clock::now();
        for (auto& datagram : *got) reader.on_datagram(std::move(datagram), now, out);
        reader.service_gaps(Clock::now(), conn.rtt(), out);
        for (auto& event : out)
            if (!co_await events.send(std::move(event))) co_return;
        out.clear();
    }
}

asio::awaitable<void> file_stream_salt(RecvStream stream, std::shared_ptr<const crypto::seal::FileKeys> keys,
                                       runtime::Sender<file::FileRecvStream> queue) {
    auto incoming = co_await file::accept(std::move(stream), *keys);
    if (!incoming) {
        logger()->debug("stream de archivo inválido: {}", to_string(incoming.error()));
        co_return;
    }
    co_await queue.send(std::move(*incoming));
}

asio::awaitable<void> file_acceptor(Connection conn, std::shared_ptr<const crypto::seal::FileKeys> keys,
                                    runtime::Sender<file::FileRecvStream> queue) {
    const auto ex = base_executor(co_await asio::this_coro::executor);
    // The salt readers end with the acceptor: a stalled stream must not keep the connection.
    std::vector<runtime::AbortOnDrop> salt_readers;
    for (;;) {
        auto stream = co_await conn.accept_uni();
        if (!stream) {
            logger()->debug("se cerró el canal de archivos: {}", to_string(stream.error()));
            co_return;
        }
        std::erase_if(salt_readers, [](const runtime::AbortOnDrop& t) { return t.handle().is_finished(); });
        auto held = std::make_shared<RecvStream>(std::move(*stream));
        salt_readers.emplace_back(runtime::spawn(ex, [held, keys, queue] {
            return file_stream_salt(std::move(*held), keys, queue);
        }));
    }
}

}  // namespace

// ---- framing ----

asio::awaitable<std::expected<Bytes, TransportError>> read_frame(RecvStream& recv, std::uint64_t max) {
    auto length = co_await read_length(recv);
    if (!length) co_return std::unexpected(std::move(length.error()));
    if (*length > max) co_return std::unexpected(TransportError::control_too_large(*length, max));
    co_return co_await read_body(recv, *length);
}

asio::awaitable<std::expected<void, TransportError>> write_frame(SendStream& send, std::span<const std::uint8_t> body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                             static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    if (auto w = co_await send.write_all(prefix); !w) co_return std::unexpected(TransportError::from_write(w.error()));
    if (auto w = co_await send.write_all(body); !w) co_return std::unexpected(TransportError::from_write(w.error()));
    co_return std::expected<void, TransportError>{};
}

// ---- handle ----

LinkHandle::LinkHandle(Connection conn, runtime::Sender<Bytes> control_tx, runtime::Sender<VideoCommand> video_tx,
                       std::shared_ptr<Counters> counters, std::shared_ptr<const crypto::seal::FileKeys> file_keys,
                       crypto::identity::PublicKey peer, std::shared_ptr<detail::LinkLife> life)
    : conn_(std::move(conn)),
      control_tx_(std::move(control_tx)),
      video_tx_(std::move(video_tx)),
      counters_(std::move(counters)),
      file_keys_(std::move(file_keys)),
      peer_(peer),
      life_(std::move(life)) {}

asio::awaitable<std::expected<void, TransportError>> LinkHandle::send_control(Bytes message) const {
    const std::uint64_t size = message.size();
    // Longer messages could not be read by the peer; queueing one would end the writer and with it
    // the session, so the caller hears of it instead and may skip it.
    if (size > kMaxControlMessage) co_return std::unexpected(TransportError::control_too_large(size, kMaxControlMessage));
    if (!co_await control_tx_.send(std::move(message))) co_return std::unexpected(TransportError::closed());
    co_return std::expected<void, TransportError>{};
}

std::expected<void, TransportError> LinkHandle::send_frame(OutgoingFrame frame) const {
    const std::uint8_t stream = frame.stream;
    switch (video_tx_.try_send(VideoCommand{std::move(frame)})) {
        case runtime::TrySend::Sent:
            return {};
        case runtime::TrySend::Full:
            counters_->frames_dropped.fetch_add(1, std::memory_order_relaxed);
            request_keyframe(*counters_, stream);
            return {};
        case runtime::TrySend::Closed:
            break;
    }
    return std::unexpected(TransportError::closed());
}

void LinkHandle::request_retransmit(std::uint8_t stream, std::uint32_t frame, std::vector<std::uint16_t> missing) const {
    (void)video_tx_.try_send(VideoCommand{VideoCommand::Retransmit{stream, frame, std::move(missing)}});
}

// GCC 12 reads the move of this one-alternative variant as copying the other, unset alternatives
// (-Wmaybe-uninitialized once inlined in release builds): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void LinkHandle::set_fec(std::uint8_t group) const { (void)video_tx_.try_send(VideoCommand{VideoCommand::SetFec{group}}); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void LinkHandle::lift_control_limits() const {
    if (!life_ || !life_->control) return;
    const ControlLimits full;
    life_->control->frame.store(full.frame, std::memory_order_relaxed);
    life_->control->queued_max.store(full.queued, std::memory_order_relaxed);
}

LinkStats LinkHandle::snapshot() const {
    counters_->rtt_us.store(rtt_to_us(conn_.rtt()), std::memory_order_relaxed);
    return read_stats(*counters_);
}

asio::awaitable<CloseKind> LinkHandle::close_kind(std::chrono::steady_clock::duration wait) const {
    co_return co_await conn_.close_kind(wait);
}

asio::awaitable<std::expected<file::FileSendStream, TransportError>> LinkHandle::open_file() const {
    co_return co_await file::open(conn_, *file_keys_);
}

// ---- making a link ----

std::expected<Link, TransportError> finish(const runtime::Executor& executor, Connection conn, SendStream send,
                                           RecvStream recv, handshake::Handshake hs, ControlLimits limits) {
    if (!conn.max_datagram_size()) return std::unexpected(TransportError::no_datagrams());
    auto keys = std::move(hs).into_session();
    if (!keys) return std::unexpected(handshake_failed(keys.error()));

    const auto ex = base_executor(executor);
    auto file_keys = std::make_shared<const crypto::seal::FileKeys>(std::move(keys->file_keys));
    auto counters = std::make_shared<Counters>();
    auto [control_out_tx, control_out_rx] = runtime::channel<Bytes>(ex, kControlQueue);
    auto [control_in_tx, control_in_rx] = runtime::channel<Bytes>(ex, kControlQueue);
    auto [video_tx, video_rx] = runtime::channel<VideoCommand>(ex, kVideoCommandQueue);
    auto [event_tx, event_rx] = runtime::channel<VideoEvent>(ex, kVideoEventQueue);
    auto [file_tx, file_rx] = runtime::channel<file::FileRecvStream>(ex, kFileQueue);
    auto cipher = std::make_shared<ControlCipher>(std::move(keys->control));
    auto life = std::make_shared<detail::LinkLife>();
    auto budget = std::make_shared<ControlBudget>(limits);
    life->control = budget;

    // Move-only arguments travel to each task through a shared box (spawn takes a copyable callable).
    auto writer_args = std::make_shared<std::pair<SendStream, runtime::Receiver<Bytes>>>(std::move(send),
                                                                                          std::move(control_out_rx));
    runtime::spawn(ex, [writer_args, cipher] {
        return control_writer(std::move(writer_args->first), std::move(writer_args->second), cipher);
    });
    auto reader_stream = std::make_shared<RecvStream>(std::move(recv));
    life->readers.push_back(runtime::spawn(ex, [reader_stream, tx = control_in_tx, cipher, budget] {
        return control_reader(std::move(*reader_stream), tx, cipher, budget);
    }));
    auto video_args = std::make_shared<std::pair<runtime::Receiver<VideoCommand>, crypto::seal::MediaSender>>(
        std::move(video_rx), std::move(keys->media_sender));
    runtime::spawn(ex, [conn, video_args, counters] {
        return video_writer(conn, std::move(video_args->first), counters, std::move(video_args->second));
    });
    auto media_receiver = std::make_shared<crypto::seal::MediaReceiver>(std::move(keys->media_receiver));
    life->readers.push_back(runtime::spawn(ex, [conn, tx = event_tx, counters, media_receiver] {
        return video_reader(conn, tx, counters, std::move(*media_receiver));
    }));
    life->readers.push_back(
        runtime::spawn(ex, [conn, file_keys, tx = file_tx] { return file_acceptor(conn, file_keys, tx); }));

    LinkHandle handle(std::move(conn), std::move(control_out_tx), std::move(video_tx), counters, file_keys,
                      keys->peer, life);
    LinkReceiver receiver{ControlRx(std::move(control_in_rx), life), VideoRx(std::move(event_rx), life),
                          FileRx(std::move(file_rx), life)};
    return Link{std::move(handle), std::move(receiver)};
}

asio::awaitable<std::expected<Link, TransportError>> connect_over(Connection conn,
                                                                  const crypto::identity::Identity& identity,
                                                                  std::optional<crypto::identity::PublicKey> expected) {
    std::shared_ptr<std::optional<crypto::identity::PublicKey>> unnoted;
    auto shaking = connect_over_noting(std::move(conn), identity, std::move(expected), std::move(unnoted));
    co_return co_await std::move(shaking);
}

asio::awaitable<std::expected<Link, TransportError>> connect_over_noting(
    Connection conn, const crypto::identity::Identity& identity, std::optional<crypto::identity::PublicKey> expected,
    std::shared_ptr<std::optional<crypto::identity::PublicKey>> offered) {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return std::unexpected(TransportError::connection_lost(stream.error()));
    auto hs = expected ? handshake::Handshake::initiator_expecting(identity.secret(), *expected)
                       : handshake::Handshake::initiator(identity.secret());
    if (!hs) co_return std::unexpected(handshake_failed(hs.error()));

    auto m1 = hs->write_message();
    if (!m1) co_return std::unexpected(handshake_failed(m1.error()));
    if (auto w = co_await write_frame(stream->send, *m1); !w) co_return std::unexpected(std::move(w.error()));

    auto f2 = co_await read_handshake_frame(stream->recv);
    if (!f2) co_return std::unexpected(std::move(f2.error()));
    if (auto r = hs->read_message(*f2); !r) {
        // The peer proved another key than the one insisted on: say which, for the caller to show.
        if (offered && r.error().kind == handshake::HandshakeError::Kind::PeerKeyMismatch) *offered = hs->remote_static();
        co_return std::unexpected(handshake_failed(r.error()));
    }

    auto m3 = hs->write_message();
    if (!m3) co_return std::unexpected(handshake_failed(m3.error()));
    if (auto w = co_await write_frame(stream->send, *m3); !w) co_return std::unexpected(std::move(w.error()));

    co_return finish(co_await asio::this_coro::executor, std::move(conn), std::move(stream->send),
                     std::move(stream->recv), std::move(*hs));
}

asio::awaitable<std::expected<Link, TransportError>> accept(Connection conn, const crypto::identity::Identity& identity,
                                                            ControlLimits limits) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return std::unexpected(TransportError::connection_lost(stream.error()));
    auto hs = handshake::Handshake::responder(identity.secret());
    if (!hs) co_return std::unexpected(handshake_failed(hs.error()));

    auto f1 = co_await read_handshake_frame(stream->recv);
    if (!f1) co_return std::unexpected(std::move(f1.error()));
    if (auto r = hs->read_message(*f1); !r) co_return std::unexpected(handshake_failed(r.error()));

    auto m2 = hs->write_message();
    if (!m2) co_return std::unexpected(handshake_failed(m2.error()));
    if (auto w = co_await write_frame(stream->send, *m2); !w) co_return std::unexpected(std::move(w.error()));

    auto f3 = co_await read_handshake_frame(stream->recv);
    if (!f3) co_return std::unexpected(std::move(f3.error()));
    if (auto r = hs->read_message(*f3); !r) co_return std::unexpected(handshake_failed(r.error()));

    co_return finish(co_await asio::this_coro::executor, std::move(conn), std::move(stream->send),
                     std::move(stream->recv), std::move(*hs), limits);
}

asio::awaitable<std::expected<Link, TransportError>> connect(Endpoint endpoint, asio::ip::udp::endpoint address,
                                                             const crypto::identity::Identity& identity,
                                                             std::optional<crypto::identity::PublicKey> expected) {
    auto conn = co_await endpoint.dial(address, kServerName);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return co_await connect_over(std::move(*conn), identity, expected);
}

asio::awaitable<std::expected<Link, TransportError>> connect_noting(
    Endpoint endpoint, asio::ip::udp::endpoint address, const crypto::identity::Identity& identity,
    std::optional<crypto::identity::PublicKey> expected, std::shared_ptr<std::optional<crypto::identity::PublicKey>> offered) {
    auto conn = co_await endpoint.dial(address, kServerName);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    auto shaking = connect_over_noting(std::move(*conn), identity, std::move(expected), std::move(offered));
    co_return co_await std::move(shaking);
}

}  // namespace quenlaris::transport::link
