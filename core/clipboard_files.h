#pragma once
// Clipboard sharing of one session side: what to offer the peer when the local clipboard changes,
// what to write when the peer's changes, and the copied-files sets fetched over file streams.
//
// This build shares text and images; copied files are not shared yet: their offers are declined
// with a log line and no set is ever fetched or sent, so the notice queue stays silent.

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/clipboard_records.h"
#include "core/transfer.h"
#include "platform/clipboard.h"
#include "proto/control.h"
#include "runtime/channel.h"

namespace quenlaris::transport::link {
class LinkHandle;
}

namespace quenlaris::core::clipboard_files {

using platform::clipboard::ClipboardContent;
using proto::control::ClipboardData;

// A finished file of an incoming copied-files set: (transfer id, success).
using Notice = std::pair<std::uint32_t, bool>;

// The steps of a set being sent, in order of declaration.
namespace pasos {
struct FileStarted {
    std::string name;
    std::uint32_t id = 0;
    std::uint64_t size = 0;
};
struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint32_t id = 0;
};
struct FileDone {
    std::uint32_t id = 0;
};
struct FileFailed {
    std::string reason;
    std::uint32_t id = 0;
};
}  // namespace pasos
using Paso = std::variant<pasos::FileStarted, pasos::Progress, pasos::FileDone, pasos::FileFailed>;
using Notifier = std::function<void(const Paso&)>;

// The copied-files set being fetched from the peer.
struct IncomingSet {
    std::uint32_t id = 0;
    std::filesystem::path folder;
};

// A set of this side's files to send, as `fetch_requested` prepares it for `send_files`.
struct SendJob {
    struct State;
    std::shared_ptr<State> state;
};

class FileClipboard {
public:
    // The state and the receiving end of its finished-file notices.
    static std::pair<FileClipboard, runtime::Receiver<Notice>> create(const runtime::Executor& executor);

    std::optional<IncomingSet> conjunto_entrante() const { return incoming_; }

    // The data to offer the peer for new local content; nothing for an echo of what the peer
    // itself put there, or for content that cannot be offered.
    asio::awaitable<std::optional<ClipboardData>> local_changed(ClipboardContent content);

    struct RemoteChange {
        std::optional<ClipboardContent> write;                // for the local clipboard
        std::optional<proto::control::ClipboardFetch> fetch;  // to send back
    };
    RemoteChange remote_changed(const ClipboardData& data);

    asio::awaitable<std::optional<ClipboardData>> offer_dropped(std::vector<std::filesystem::path> paths);

    std::optional<SendJob> fetch_requested(std::uint32_t set_id, std::uint32_t fetch_id,
                                           const transport::link::LinkHandle& link,
                                           std::optional<Notifier> notifier);

    // One finished file of the incoming set; content for the local clipboard once the whole set
    // has arrived.
    std::optional<ClipboardContent> file_done(std::uint32_t id, bool success);

    // Where the file receivers put their finished-file notices.
    const runtime::Sender<Notice>& notices() const { return notices_; }

    // The files of sets being fetched: transfer id to the folder it lands in, and (on the
    // viewer) to its set's record. Shared with the receive tasks, which take an entry out when
    // its header arrives.
    const std::shared_ptr<transfer::Destinations>& expected() const { return expected_; }
    const std::shared_ptr<transfer::IncomingSets>& sets() const { return sets_; }

private:
    explicit FileClipboard(runtime::Sender<Notice> notices) : notices_(std::move(notices)) {}

    runtime::Sender<Notice> notices_;
    std::shared_ptr<transfer::Destinations> expected_ = std::make_shared<transfer::Destinations>();
    std::shared_ptr<transfer::IncomingSets> sets_ = std::make_shared<transfer::IncomingSets>();
    std::optional<IncomingSet> incoming_;
    std::optional<ClipboardContent> last_written_;  // what the peer put on this side's clipboard
};

// Sends a prepared set's files on file streams; run as a task of its own, never awaited.
asio::awaitable<void> send_files(SendJob job);

}  // namespace quenlaris::core::clipboard_files
