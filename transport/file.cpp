#include "transport/file.h"

#include <array>

namespace quenlaris::transport::file {

namespace {

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace

std::expected<Bytes, TransportError> FileSendStream::framed(std::span<const std::uint8_t> chunk) {
    auto sealed = sender_.seal(chunk);
    if (!sealed) return std::unexpected(TransportError::invalid_config("sellado de archivo"));
    auto out = std::move(unsent_);
    unsent_.clear();
    const auto length = le32(static_cast<std::uint32_t>(sealed->size()));
    out.reserve(out.size() + length.size() + sealed->size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

asio::awaitable<std::expected<void, TransportError>> FileSendStream::write_chunk(std::span<const std::uint8_t> chunk) {
    // One write per chunk: its length, its sealed bytes (and first the salt) in one flush.
    auto out = framed(chunk);
    if (!out) co_return std::unexpected(out.error());
    if (auto w = co_await stream_.write_all(*out); !w) co_return std::unexpected(TransportError::from_write(w.error()));
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, TransportError>> FileSendStream::write_last(
    std::span<const std::span<const std::uint8_t>> chunks) && {
    Bytes out;
    for (const auto chunk : chunks) {
        auto piece = framed(chunk);
        if (!piece) co_return std::unexpected(piece.error());
        if (out.empty()) out = std::move(*piece);
        else out.insert(out.end(), piece->begin(), piece->end());
    }
    if (out.empty()) out = std::move(unsent_);
    // A failure leaves the stream to be abandoned; once the end is queued, nothing is.
    if (auto w = co_await stream_.write_last(out); !w) co_return std::unexpected(TransportError::from_write(w.error()));
    ended_ = true;
    co_return std::expected<void, TransportError>{};
}

FileSendStream& FileSendStream::operator=(FileSendStream&& other) noexcept {
    if (this != &other) {
        abandon();
        stream_ = std::move(other.stream_);
        sender_ = std::move(other.sender_);
        unsent_ = std::move(other.unsent_);
        ended_ = other.ended_;
    }
    return *this;
}

void FileSendStream::abandon() {
    if (ended_) return;
    ended_ = true;
    stream_.reset(kAbandoned);  // nothing for a moved-from stream
}

std::expected<void, TransportError> FileSendStream::finish() && {
    ended_ = true;
    auto done = stream_.finish();
    if (!done) return std::unexpected(TransportError::closed());
    return {};
}

asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> FileRecvStream::read_chunk() {
    std::array<std::uint8_t, 4> prefix{};
    if (auto r = co_await stream_.read_exact(prefix); !r) {
        const auto& e = r.error();
        if (e.kind == ReadExactError::Kind::FinishedEarly && e.read == 0) co_return std::optional<Bytes>{};
        co_return std::unexpected(TransportError::from_read(e));
    }
    const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                                 std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
    if (length > kMaxSealedChunk) co_return std::unexpected(TransportError::control_too_large(length, kMaxSealedChunk));
    auto sealed = co_await stream_.read_exact_bytes(length);
    if (!sealed) co_return std::unexpected(TransportError::from_read(sealed.error()));
    auto plain = receiver_.open(*sealed);
    if (!plain) co_return std::unexpected(TransportError::invalid_config("un trozo de archivo no autentica"));
    co_return std::optional<Bytes>{std::move(*plain)};
}

asio::awaitable<std::expected<FileSendStream, TransportError>> open(Connection conn, const crypto::seal::FileKeys& keys,
                                                                    crypto::entropy::EntropySource& entropy) {
    auto stream = co_await conn.open_uni();
    if (!stream) co_return std::unexpected(TransportError::connection_lost(stream.error()));
    crypto::seal::Salt salt{};
    if (!entropy.fill(salt)) co_return std::unexpected(TransportError::invalid_config("sin entropía para la sal"));
    // The salt leaves with the first chunk: one packet less per file.
    co_return FileSendStream(std::move(*stream), keys.sender(salt), Bytes(salt.begin(), salt.end()));
}

asio::awaitable<std::expected<FileRecvStream, TransportError>> accept(RecvStream stream,
                                                                      const crypto::seal::FileKeys& keys) {
    crypto::seal::Salt salt{};
    if (auto r = co_await stream.read_exact(salt); !r) co_return std::unexpected(TransportError::from_read(r.error()));
    auto receiver = keys.receiver(salt);
    co_return FileRecvStream(std::move(stream), std::move(receiver));
}

}  // namespace quenlaris::transport::file
