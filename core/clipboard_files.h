#pragma once
// Clipboard sharing of one session side: what to offer the peer when the local clipboard changes,
// what to write when the peer's changes, and the copied-files sets fetched over file streams.
//
// A copy of files is offered as a list of names, sizes and folder flags. The fetching side
// prepares a set folder in the private clipboard area, registers where each file lands and asks
// for the files; once every file has arrived the copied items go on its clipboard. The viewer
// fetches the host's offers at once (its person pastes into applications the session cannot
// see); the host fetches the viewer's only when the viewer's input brings a paste, so nothing
// copied on the viewer leaves it unless it is pasted into the session.
//
// Transfer ids of clipboard files have bit 31 set; the side that fetches allocates them, the
// viewer from 0x80000000 to 0xBFFFFFFF and the host from 0xC0000000 to 0xFFFFFFFF, so the two
// directions of one session never share an id.

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/clipboard_area.h"
#include "core/clipboard_offer.h"
#include "core/clipboard_records.h"
#include "core/transfer.h"
#include "platform/clipboard.h"
#include "proto/control.h"
#include "runtime/channel.h"
#include "runtime/sync.h"

namespace quenlaris::transport::link {
class LinkHandle;
}

namespace quenlaris::core::clipboard_files {

using platform::clipboard::ClipboardContent;
using proto::control::ClipboardData;
using proto::control::ClipboardFetch;

// A finished file of an incoming copied-files set: (transfer id, success).
using Notice = std::pair<std::uint32_t, bool>;

// The steps of a set being sent, in order of declaration.
namespace pasos {
struct Inicio {
    Conjunto conjunto;  // a copy of the set's record
};
struct Progreso {
    std::uint64_t hecho = 0;  // bytes sent so far over the whole set
    std::uint64_t total = 0;
    std::uint32_t id = 0;  // the set's id
};
struct Listo {
    std::uint32_t id = 0;
};
struct Fallo {
    std::string error;
    std::uint32_t id = 0;
};
}  // namespace pasos
using Paso = std::variant<pasos::Inicio, pasos::Progreso, pasos::Listo, pasos::Fallo>;
using Notifier = std::function<void(const Paso&)>;

// The session side a clipboard state serves: it decides the range of the transfer ids it
// allocates and when the peer's offers are fetched.
enum class Side : std::uint8_t { Viewer, Host };

// The transfer ids a side allocates for the sets it fetches, both ends included.
struct IdRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};
IdRange transfer_ids(Side side);

// The ids of a set of `files` files fetched with the counter at `next`: the set's first id (its
// files take first, first + 1, ...) and the counter afterwards. A set that would run past the
// end of the side's range starts at the range's start instead, and so does the counter once it
// has passed the end: every id keeps bit 31 and stays in the side's range.
std::pair<std::uint32_t, std::uint32_t> take_ids(Side side, std::uint32_t next, std::size_t files);

// What a clipboard state needs besides its executor.
struct Options {
    Side side = Side::Viewer;
    asio::thread_pool* blocking = nullptr;  // walks, set folders and the files sent; required
    // The clipboard area's folder; empty: ClipboardArea::default_root(). Opened (and checked)
    // the first time copied files are offered or fetched; refused, no files are shared.
    std::filesystem::path area_root;
};

// The file set this side offers.
struct Outgoing {
    std::vector<std::filesystem::path> files;  // the offer's file entries' local paths, in order
    std::vector<proto::control::ClipboardEntry> entries;
    std::uint32_t id = 0;
};

// The file set this side is fetching.
struct Incoming {
    std::vector<std::filesystem::path> roots;  // the copied items inside the set folder
    std::set<std::uint32_t> pending;           // transfer ids still expected
    std::uint32_t id = 0;                      // the offering side's set id
    std::string folder;                        // the set folder's name in the area
};

// A set of this side's files to send, as `fetch_requested` prepares it for `send_files`.
struct SendJob {
    struct State;
    std::shared_ptr<State> state;
};

class FileClipboard {
public:
    // The state and the receiving end of its finished-file notices.
    static std::pair<FileClipboard, runtime::Receiver<Notice>> create(const runtime::Executor& executor,
                                                                      Options options);

    FileClipboard(FileClipboard&&) noexcept = default;
    FileClipboard& operator=(FileClipboard&&) noexcept = default;
    ~FileClipboard();

    // A copy of the incoming set's record while one is being fetched.
    std::optional<Conjunto> conjunto_entrante() const { return incoming_set_; }
    const std::optional<Incoming>& incoming() const { return incoming_; }
    const std::optional<Outgoing>& outgoing() const { return outgoing_; }

    // The data to offer the peer for new local content; nothing for an echo of what the peer
    // itself put there, a repeat, or content that cannot be offered. A new local content drops
    // the peer's offer waiting for a paste.
    asio::awaitable<std::optional<ClipboardData>> local_changed(ClipboardContent content);

    struct RemoteChange {
        std::optional<ClipboardContent> write;  // for the local clipboard
        std::optional<ClipboardFetch> fetch;    // to send back
        std::optional<Conjunto> abandoned;      // the incoming set this change gave up
    };
    // The peer's new clipboard content. A repeat or an echo changes nothing; anything else gives
    // up the incoming set. Copied files: the viewer prepares the set and fetches it at once; the
    // host keeps the offer waiting for a paste (`fetch_waiting`).
    asio::awaitable<RemoteChange> remote_changed(ClipboardData data);

    // Whether the peer's copied files wait for a paste (host).
    bool offer_waiting() const { return waiting_.has_value(); }
    // Prepares the waiting offer and gives the fetch to send (or, for folders only, the content
    // to write at once); nothing when no offer waits or it cannot be fetched.
    asio::awaitable<RemoteChange> fetch_waiting();

    // Offers dropped local files like a copy, without the echo check: dropping the same files
    // twice offers them twice.
    asio::awaitable<std::optional<ClipboardData>> offer_dropped(std::vector<std::filesystem::path> paths);

    // The sender of the current offer's files numbered from `fetch_id`; nothing when `set_id` is
    // not the current offer's. A running sender of this side is stopped before the new one
    // starts.
    std::optional<SendJob> fetch_requested(std::uint32_t set_id, std::uint32_t fetch_id,
                                           const transport::link::LinkHandle& link, std::optional<Notifier> notifier);

    // Forgets the offer: its running sender stops.
    void forget_outgoing();
    // True when `huella` differs from the last content seen (which it then becomes).
    bool es_nuevo(const Huella& huella);

    // One finished file of the incoming set; content for the local clipboard once the whole set
    // has arrived. A failed file gives the set up.
    std::optional<ClipboardContent> file_done(std::uint32_t id, bool success);

    // Removes older set folders of the area, keeping `keep` and the newest other one; runs on the
    // blocking pool, not awaited.
    void limpiar_anteriores(std::string keep);

    // Where the file receivers put their finished-file notices.
    const runtime::Sender<Notice>& notices() const { return notices_; }

    // The files of the set being fetched: transfer id to the folder it lands in, and (on the
    // viewer) to its set's record. Shared with the receive tasks, which take an entry out when
    // its header arrives.
    const std::shared_ptr<transfer::Destinations>& expected() const { return expected_; }
    const std::shared_ptr<transfer::IncomingSets>& sets() const { return sets_; }

    std::uint32_t next_transfer_id() const { return next_transfer_id_; }
    std::uint32_t next_set_id() const { return next_set_id_; }

    struct Area;  // the clipboard area, opened on first use

private:
    FileClipboard(runtime::Sender<Notice> notices, Options options);

    std::uint32_t take_set_id();
    // Gives up the incoming set: its files still expected are forgotten.
    std::optional<Conjunto> drop_incoming();
    asio::awaitable<RemoteChange> prepare(proto::control::ClipboardFiles offer);
    asio::awaitable<std::optional<ClipboardData>> offer_paths(std::vector<std::filesystem::path> paths, bool dropped);

    Options options_;
    runtime::Sender<Notice> notices_;
    std::shared_ptr<transfer::Destinations> expected_ = std::make_shared<transfer::Destinations>();
    std::shared_ptr<transfer::IncomingSets> sets_ = std::make_shared<transfer::IncomingSets>();
    std::shared_ptr<Area> area_;
    std::optional<Huella> last_fingerprint_;
    std::optional<Outgoing> outgoing_;
    std::optional<Incoming> incoming_;
    std::optional<Conjunto> incoming_set_;
    std::optional<proto::control::ClipboardFiles> waiting_;  // the peer's offer waiting for a paste
    std::unique_ptr<runtime::WatchSender<std::uint32_t>> offer_signal_;
    // Bumped by every accepted fetch: the running sender stops for the new one.
    std::unique_ptr<runtime::WatchSender<std::uint64_t>> sender_turn_;
    std::shared_ptr<runtime::AsyncMutex> sending_;  // held by the one running sender
    std::uint64_t fetches_ = 0;
    std::uint32_t next_set_id_ = 1;
    std::uint32_t next_transfer_id_ = 0;
};

// Sends a prepared set's files on file streams; run as a task of its own, never awaited.
asio::awaitable<void> send_files(SendJob job);

// What an incoming offer becomes inside the area (blocking; the session runs it on the pool):
// the set folder, the copied items' paths in it, and for each file entry (in order) the folders
// it lands in below the set folder. Errors are the log's texts: "más de 10000 elementos", a
// lack of room, "{}: {}" (a folder's path, the system error).
struct PreparedSet {
    std::optional<SetFolder> folder;  // always there in a prepared set
    std::vector<std::filesystem::path> roots;
    std::vector<std::vector<std::string>> file_dirs;
};
std::expected<PreparedSet, std::string> prepare_set(const ClipboardArea& area, std::uint32_t set_id,
                                                    const std::vector<proto::control::ClipboardEntry>& entries);

}  // namespace quenlaris::core::clipboard_files
