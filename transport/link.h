// The session link: what two machines share once a QUIC connection is open and both ends have
// proved their identity keys. One encrypted ordered control channel, one channel of sealed video
// datagrams with parity and retransmission, and one-way file streams, all on one connection.
//
// The viewer always runs connect_over (Noise initiator) and the host accept (responder),
// whichever machine opened the QUIC connection.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <type_traits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/handshake.h"
#include "crypto/identity.h"
#include "crypto/seal.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "transport/endpoint.h"
#include "transport/error.h"
#include "transport/file.h"
#include "transport/link_counters.h"
#include "transport/link_video.h"

namespace quenlaris::transport::link {

using transport::CloseKind;

// Server name every dialer of a peer uses.
inline constexpr std::string_view kServerName = "quenlaris.local";

// Largest control frame a reader accepts: the largest message plus the cipher's allowance.
inline constexpr std::uint64_t kMaxControlFrame = 4'195'328;
// Largest control message send_control admits.
inline constexpr std::uint64_t kMaxControlMessage = 4'194'304;
// Plaintext of one Noise transport message: a control message longer than this travels as
// several, in order, in one frame (each full piece 65,535 bytes sealed, the last one shorter), so
// that a message of one piece is framed exactly as a single sealed message.
inline constexpr std::uint64_t kMaxSealedControl = crypto::handshake::kMaxPlaintext;  // 65,519
// Pieces of the largest control message.
inline constexpr std::uint64_t kMaxControlPieces = (kMaxControlMessage + kMaxSealedControl - 1) / kMaxSealedControl;  // 65
// Largest control frame the control reader accepts once the handshake is over: the largest
// message in pieces. A longer frame could never be opened, so its length alone ends the channel.
inline constexpr std::uint64_t kMaxSealedControlFrame =
    kMaxControlMessage + kMaxControlPieces * crypto::handshake::kTagLen;  // 4,195,344

// Queue capacities.
inline constexpr std::size_t kControlQueue = 256;
inline constexpr std::size_t kVideoCommandQueue = 2;
inline constexpr std::size_t kVideoEventQueue = 8;
inline constexpr std::size_t kFileQueue = 8;

// What a link's control reader accepts: the largest frame, and the most message bytes it holds
// read but not yet taken (past that it reads no further until some are taken).
struct ControlLimits {
    std::uint64_t frame = kMaxSealedControlFrame;
    std::uint64_t queued = std::numeric_limits<std::uint64_t>::max();

    // For a peer the host has not admitted: frames of one Noise transport message (65,535 bytes)
    // and 256 KiB unread, all a viewer needs to greet and authenticate, so that a stranger costs
    // the host little memory.
    static ControlLimits unadmitted() { return {crypto::handshake::kMaxTransportMessage, 256 * 1024}; }
};

namespace detail {
struct LinkLife;
// A control message of `size` bytes was taken from the link's queue.
void control_taken(LinkLife& life, std::size_t size);
}

// The receiving end of one of the link's incoming queues, held by one consumer. recv() waits for
// the next value and gives nothing once the queue's producer has ended and the queue is drained;
// try_recv() never waits, so a session loop can poll several queues in priority order.
template <class T>
class QueueRx {
public:
    asio::awaitable<std::optional<T>> recv()
        requires(!std::is_same_v<T, Bytes>)
    {
        return rx_.recv();
    }
    // Control messages leave the reader's count of unread bytes as they are taken.
    asio::awaitable<std::optional<T>> recv()
        requires std::is_same_v<T, Bytes>
    {
        auto got = co_await rx_.recv();
        if (got) detail::control_taken(*life_, got->size());
        co_return got;
    }
    std::optional<T> try_recv() {
        auto got = rx_.try_recv();
        if constexpr (std::is_same_v<T, Bytes>) {
            if (got) detail::control_taken(*life_, got->size());
        }
        return got;
    }
    // True once recv() has given the end.
    bool is_finished() const { return rx_.is_finished(); }
    // Stops receiving: a recv() in flight ends, the producer stops, and what is queued is
    // dropped, so that a consumer that is done lets the link go even while the peer is silent.
    void close() { rx_.close(); }

    QueueRx(runtime::Receiver<T> rx, std::shared_ptr<detail::LinkLife> life)
        : rx_(std::move(rx)), life_(std::move(life)) {}

private:
    runtime::Receiver<T> rx_;
    std::shared_ptr<detail::LinkLife> life_;
};

// Decrypted control messages, fed by the control reader.
using ControlRx = QueueRx<Bytes>;
// Video events, fed by the video reader.
using VideoRx = QueueRx<VideoEvent>;
// Incoming file streams whose salt has arrived, fed by the file acceptor.
using FileRx = QueueRx<file::FileRecvStream>;

// One encoded frame for send_frame.
using OutgoingFrame = VideoCommand::Frame;

// The sending side of a link, cloned freely; every clone feeds the same queues. All operations
// except send_control, close_kind and open_file never wait and may be called from any thread.
class LinkHandle {
public:
    // Queues one encoded control message, waiting for room. ControlTooLarge (size, 4,194,304)
    // above the link's limit (nothing is queued, the link carries on); Closed once the writer has
    // ended.
    asio::awaitable<std::expected<void, TransportError>> send_control(Bytes message) const;

    // Hands a frame to the video writer without waiting. A full queue drops the frame, counts it
    // and asks the stream for a key frame, and still succeeds; Closed when the writer is gone.
    std::expected<void, TransportError> send_frame(OutgoingFrame frame) const;
    // Asks the writer to resend data slices; dropped silently when it cannot be queued.
    void request_retransmit(std::uint8_t stream, std::uint32_t frame, std::vector<std::uint16_t> missing) const;
    // Sets the parity group size (0: none); dropped silently when it cannot be queued.
    void set_fec(std::uint8_t group) const;

    // The link's counts and the current round trip (also stored into the counters).
    LinkStats snapshot() const;
    // Waits up to `wait` for the connection to end and says why; PeerClosed when still open.
    asio::awaitable<CloseKind> close_kind(std::chrono::steady_clock::duration wait) const;

    // A new outgoing file stream with its salt written.
    asio::awaitable<std::expected<file::FileSendStream, TransportError>> open_file() const;

    // Gives the control reader the full limits again (a host, once it admitted the peer).
    void lift_control_limits() const;

    // The peer's identity key as the handshake proved it.
    const crypto::identity::PublicKey& peer() const { return peer_; }
    // The shared counters; the capture path clears key-frame bits here.
    Counters& counters() const { return *counters_; }
    const Connection& connection() const { return conn_; }

    LinkHandle(Connection conn, runtime::Sender<Bytes> control_tx, runtime::Sender<VideoCommand> video_tx,
               std::shared_ptr<Counters> counters, std::shared_ptr<const crypto::seal::FileKeys> file_keys,
               crypto::identity::PublicKey peer, std::shared_ptr<detail::LinkLife> life);

private:
    Connection conn_;
    runtime::Sender<Bytes> control_tx_;
    runtime::Sender<VideoCommand> video_tx_;
    std::shared_ptr<Counters> counters_;
    std::shared_ptr<const crypto::seal::FileKeys> file_keys_;
    crypto::identity::PublicKey peer_;
    std::shared_ptr<detail::LinkLife> life_;
};

// The three receiving ends, each held by one consumer.
struct LinkReceiver {
    ControlRx control;
    VideoRx video;
    FileRx files;
};

// One session link. When every handle clone and every receiver is gone, the link's reading tasks
// stop; the writers drain their queues and end, and the connection closes with the last holder.
struct Link {
    LinkHandle handle;
    LinkReceiver receiver;
};

// Dials `address` on the endpoint with the server name "quenlaris.local" (Connect when the attempt
// cannot start, ConnectionLost when it fails), then connect_over.
asio::awaitable<std::expected<Link, TransportError>> connect(
    Endpoint endpoint, asio::ip::udp::endpoint address, const crypto::identity::Identity& identity,
    std::optional<crypto::identity::PublicKey> expected);

// Initiator on an open connection: opens the control stream and runs the handshake. `expected`
// is a key the peer must prove.
asio::awaitable<std::expected<Link, TransportError>> connect_over(
    Connection conn, const crypto::identity::Identity& identity,
    std::optional<crypto::identity::PublicKey> expected);

// Responder on an open connection: accepts the control stream and runs the handshake. The control
// reader starts with `limits` (a host passes ControlLimits::unadmitted()).
asio::awaitable<std::expected<Link, TransportError>> accept(Connection conn,
                                                            const crypto::identity::Identity& identity,
                                                            ControlLimits limits = {});

// Builds the link from a finished handshake and starts its five tasks on `ex`: NoDatagrams when
// the peer takes no datagrams, HandshakeFailed when the session keys cannot be made.
std::expected<Link, TransportError> finish(const runtime::Executor& ex, Connection conn, SendStream send,
                                           RecvStream recv, crypto::handshake::Handshake handshake,
                                           ControlLimits limits = {});

// Reads one control frame (u32 LE length, body): Read on an early end or a reset stream,
// ControlTooLarge above `max` before anything is allocated. The body grows with what arrives, so a
// length announced by a peer costs nothing until its bytes come.
asio::awaitable<std::expected<Bytes, TransportError>> read_frame(RecvStream& recv,
                                                                 std::uint64_t max = kMaxControlFrame);
// Writes one control frame: the length, then the body.
asio::awaitable<std::expected<void, TransportError>> write_frame(SendStream& send, std::span<const std::uint8_t> body);

}  // namespace quenlaris::transport::link
