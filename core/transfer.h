#pragma once
// Whole files over the session link: one file per file stream, its header first, then its bytes
// in chunks of at most 64 KiB. The sending and receiving halves both sides use, and where a
// received file goes by default.
//
// A received file is written nameless in its destination folder and takes its final name only
// once every announced byte has arrived: a failed, cut or lying transfer leaves nothing under any
// name. A receiver that gives a file up stops its stream, so the sender fails at once.

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/clipboard_records.h"
#include "core/fileio.h"
#include "core/placement.h"
#include "proto/control.h"
#include "transport/file.h"
#include "transport/link.h"

namespace quenlaris::core::transfer {

// The user's download folder (XDG_DOWNLOAD_DIR of the user's dirs file, else "Downloads" in the
// home folder of config::home_dir) with "Quenlaris" under it: where received files go by
// default. Never a folder others can write to: one the user's dirs file names in a shared place
// gives way to "Downloads" in the home folder; nothing when the home folder is not known or is
// itself open to others (received files are then declined).
std::optional<std::filesystem::path> default_download_dir();

// Bytes of file content in one chunk, and the size of the one buffer a send reads into.
inline constexpr std::size_t kChunk = 65'536;
// A file of at most one chunk is read whole when it is opened for sending, and written, flushed
// and named in one blocking job when it is received: a folder of small files costs a few jobs
// on the blocking pool per file instead of one per step.
inline constexpr std::uint64_t kSmallFile = kChunk;

// The first chunk of every file stream.
struct FileHeader {
    std::uint32_t id = 0;                // transfer id
    std::string name;                    // the sender's file name, UTF-8
    std::uint64_t size = 0;              // the file's length in bytes
    std::optional<std::string> folder;   // destination folder on the receiver (uploads only)
    bool operator==(const FileHeader&) const = default;
};

struct TransferError {
    enum class Kind { Disk, Transport, BadHeader, SizeMismatch, Truncated };
    Kind kind = Kind::Disk;
    std::string detail;  // the system's or the transport's own text (Disk, Transport)
    std::error_code code;  // Disk: the system's error, which says the cause to the peer

    static TransferError disk(std::error_code ec);
    static TransferError transport(const transport::TransportError& e);
    static TransferError bad_header() { return {Kind::BadHeader, {}, {}}; }
    static TransferError size_mismatch() { return {Kind::SizeMismatch, {}, {}}; }
    static TransferError truncated() { return {Kind::Truncated, {}, {}}; }
};

// The cause the peer is told for a failed transfer on this side.
proto::control::FileFailure failure_cause(const TransferError& e);

// The sentence users and logs see, e.g. "el contenido no coincide con el tamaño anunciado".
std::string to_string(const TransferError& e);

// The compact encoding of a header; BadHeader when a text is not UTF-8.
std::expected<transport::file::Bytes, TransferError> encode_header(const FileHeader& header);
// A header from the start of a chunk (what follows it is ignored); BadHeader when it does not
// decode.
std::expected<FileHeader, TransferError> decode_header(std::span<const std::uint8_t> chunk);

// Called with the running count of bytes sent or received after each chunk.
using ProgressFn = std::function<void(std::uint64_t)>;

// A local file opened for sending: its descriptor, the name the header carries and its size;
// a small file's bytes as read when it was opened (one byte more than `size` when it has grown
// since, which the receiver refuses).
struct OutgoingFile {
    fileio::UniqueFd file;
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::vector<std::uint8_t>> content;
};

// Opens `path` for sending, reading it whole when it is small: Disk when it cannot be opened,
// measured or read, or is not a plain file. Blocking.
std::expected<OutgoingFile, TransferError> open_outgoing_now(const std::filesystem::path& path);

// The same on the blocking pool.
asio::awaitable<std::expected<OutgoingFile, TransferError>> open_outgoing(asio::thread_pool& blocking,
                                                                          std::filesystem::path path);

// Sends an opened file on a new file stream: the header, then its bytes as read, then the end.
// On any failure the stream is abandoned, so the receiver never takes a shorter file for whole.
asio::awaitable<std::expected<void, TransferError>> send_opened(asio::thread_pool& blocking,
                                                                transport::link::LinkHandle link, std::uint32_t id,
                                                                OutgoingFile file, std::optional<std::string> folder,
                                                                ProgressFn progress);

// open_outgoing, then send_opened.
asio::awaitable<std::expected<void, TransferError>> send_file(asio::thread_pool& blocking,
                                                              transport::link::LinkHandle link, std::uint32_t id,
                                                              std::filesystem::path path,
                                                              std::optional<std::string> folder, ProgressFn progress);

// The header chunk of an incoming stream: Transport, Truncated (the stream ended first) or
// BadHeader.
asio::awaitable<std::expected<FileHeader, TransferError>> read_incoming_header(transport::file::FileRecvStream& stream);

// Writes the rest of the stream into `file`, counting bytes: SizeMismatch as soon as more than
// `size` arrive or when the stream ends with fewer; Transport or Disk. The file is flushed to
// disk at the end when `durable`. The caller gives the file its name or discards it.
asio::awaitable<std::expected<void, TransferError>> receive_body(asio::thread_pool& blocking,
                                                                 transport::file::FileRecvStream& stream,
                                                                 PendingFile& file, std::uint64_t size,
                                                                 ProgressFn progress, bool durable = true);

// Where a received file lands: a folder path, or (a copied-files set's) a folder reached from its
// set folder's descriptor, never looked up by path again.
struct Destination {
    using Opener = std::function<std::expected<fileio::UniqueFd, std::error_code>()>;
    Destination(std::filesystem::path folder) : folder(std::move(folder)) {}  // NOLINT: a path is one
    Destination(std::filesystem::path folder, Opener open) : folder(std::move(folder)), open(std::move(open)) {}

    std::filesystem::path folder;  // for the final path and the logs; made when `open` is empty
    Opener open;                   // opens the folder without following links; blocking
    // Flushed to disk before it is named. A copied-files set's file is not: it lands in a cache
    // folder that is only pasted from, and a crash loses the set anyway.
    bool durable = true;
};

// Receives the body of the stream whose header has been read into `folder` under the header's
// name made safe (or its first free numbered alternative); the final path. On any failure
// nothing is left under any name and, unless the stream itself failed, it is stopped.
asio::awaitable<std::expected<std::filesystem::path, TransferError>> receive_into(
    asio::thread_pool& blocking, transport::file::FileRecvStream& stream, const FileHeader& header,
    Destination folder, ProgressFn progress);

// Transfer id to the local folder its file must land in; shared between the owner, which puts
// entries, and the receive tasks, which take them out when the header arrives.
class Destinations {
public:
    void put(std::uint32_t id, Destination destination);
    std::optional<Destination> take(std::uint32_t id);
    bool contains(std::uint32_t id);
    // Forgets the entries of `ids` (a set given up): their streams are no longer expected.
    void remove(const std::vector<std::uint32_t>& ids);
    std::size_t size();

private:
    std::mutex mutex_;
    std::map<std::uint32_t, Destination> folders_;
};

// Transfer id to the record of the copied-files set that file belongs to (the viewer's).
class IncomingSets {
public:
    void put(std::uint32_t id, clipboard_files::Conjunto set);
    std::optional<clipboard_files::Conjunto> take(std::uint32_t id);
    void clear();
    std::size_t size();

private:
    std::mutex mutex_;
    std::map<std::uint32_t, clipboard_files::Conjunto> sets_;
};

// Transfer ids with this bit set belong to copied-files sets; ordinary ones never have it.
inline constexpr std::uint32_t kClipboardIdBit = 0x8000'0000u;

}  // namespace quenlaris::core::transfer
