// File streams: one file per unidirectional QUIC stream, a random salt first, then length-prefixed
// chunks sealed under a key that exists only for that stream.
//
// Stream format: salt (16) | (u32 LE length | sealed chunk)* | end of stream.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crypto/entropy.h"
#include "crypto/seal.h"
#include "transport/endpoint.h"
#include "transport/error.h"

namespace quenlaris::transport::file {

using Bytes = std::vector<std::uint8_t>;

// Largest sealed chunk a receiver accepts: 64 KiB plus 256, so plaintexts of up to 65,776 bytes.
inline constexpr std::uint32_t kMaxSealedChunk = 65'792;
inline constexpr std::size_t kMaxChunk = kMaxSealedChunk - crypto::seal::kChunkOverhead;

// Application codes of a file stream given up before its end.
inline constexpr std::uint64_t kAbandoned = 1;  // the sender gave the file up
inline constexpr std::uint64_t kRefused = 2;    // the receiver gave the file up

// The sending half of one file stream. Owned by one task. Dropped before `finish()` it is
// abandoned: the receiver sees a failed stream, never a clean end of a shorter file.
class FileSendStream {
public:
    // `unsent`: bytes that lead the first write (the stream's salt).
    FileSendStream(SendStream stream, crypto::seal::FileSender sender, Bytes unsent = {})
        : stream_(std::move(stream)), sender_(std::move(sender)), unsent_(std::move(unsent)) {}
    FileSendStream(FileSendStream&&) noexcept = default;
    FileSendStream& operator=(FileSendStream&& other) noexcept;
    ~FileSendStream() { abandon(); }

    // Seals and writes one chunk: InvalidConfig ("sellado de archivo") or Write. Callers keep
    // chunks at or below kMaxChunk bytes.
    asio::awaitable<std::expected<void, TransportError>> write_chunk(std::span<const std::uint8_t> chunk);

    // Seals and writes `chunks` and ends the stream, the end leaving with them: a small file's
    // header and body go out together. Errors as write_chunk; nothing after it.
    asio::awaitable<std::expected<void, TransportError>> write_last(
        std::span<const std::span<const std::uint8_t>> chunks) &&;

    // Ends the stream after what was written (nothing written: not even the salt, and the
    // receiver never gets the stream); Closed when it was already closed. A stream the peer
    // asked to stop finishes without error.
    std::expected<void, TransportError> finish() &&;

    // Gives the file up: the stream is reset (kAbandoned), so the receiver's next read fails.
    // Nothing after a finish.
    void abandon();

private:
    // Appends `chunk` sealed and framed to what `unsent_` holds and takes it all.
    std::expected<Bytes, TransportError> framed(std::span<const std::uint8_t> chunk);

    SendStream stream_;
    crypto::seal::FileSender sender_;
    Bytes unsent_;
    bool ended_ = false;
};

// The receiving half of one incoming file stream. Owned by one task.
class FileRecvStream {
public:
    FileRecvStream(RecvStream stream, crypto::seal::FileReceiver receiver)
        : stream_(std::move(stream)), receiver_(std::move(receiver)) {}

    // The next chunk's plaintext; nothing at the clean end of the stream; Read, ControlTooLarge
    // (a length above 65,792, refused before anything is allocated) or InvalidConfig
    // ("un trozo de archivo no autentica").
    asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> read_chunk();

    // Gives the file up: asks the sender to stop (kRefused), so that it fails at once instead of
    // pushing the rest of the file.
    void stop() { stream_.stop(kRefused); }

private:
    RecvStream stream_;
    crypto::seal::FileReceiver receiver_;
};

// Opens a new file stream on `conn` (waiting while the peer's stream limit is reached); its salt
// leads the first chunk: ConnectionLost or InvalidConfig ("sin entropía para la sal").
asio::awaitable<std::expected<FileSendStream, TransportError>> open(
    Connection conn, const crypto::seal::FileKeys& keys,
    crypto::entropy::EntropySource& entropy = crypto::entropy::system());

// Reads the salt of an incoming stream and makes its receiving half: Read when the stream ends
// or fails before 16 bytes.
asio::awaitable<std::expected<FileRecvStream, TransportError>> accept(RecvStream stream,
                                                                      const crypto::seal::FileKeys& keys);

}  // namespace quenlaris::transport::file
