#pragma once
// The transfer tasks of both sessions, each run detached as a task of its own: the host's
// receiving and sending (downloads), the viewer's sending (sends and uploads) and receiving
// (downloads and copied files), with what each reports.
//
// On the viewer every ordinary transfer has exactly one outcome: whoever closes its entry in
// `ViewerTransfers` (the task, the host's notice or the session's end) reports it.

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clipboard_files.h"
#include "core/transfer.h"
#include "core/viewer.h"
#include "proto/control.h"
#include "runtime/channel.h"
#include "transport/link.h"

namespace quenlaris::core::transfer {

// What a host's receiving task needs besides its stream.
struct HostReceive {
    asio::thread_pool* blocking = nullptr;
    std::optional<std::filesystem::path> download_dir;   // none: no safe folder, ordinary files declined
    runtime::Sender<proto::control::HostMsg> outbox;     // notices to the viewer
    runtime::Sender<clipboard_files::Notice> notices;    // end of a copied-files file
    std::shared_ptr<Destinations> expected;              // the clipboard's expected files
};

// Receives one incoming file stream of a started session.
asio::awaitable<void> host_receive(transport::file::FileRecvStream stream, HostReceive context);

// What a host's sending task needs.
struct HostSend {
    asio::thread_pool* blocking = nullptr;
    transport::link::LinkHandle link;
    runtime::Sender<proto::control::HostMsg> outbox;
};

// Sends the host's file `path` the viewer asked to download under transfer `id`.
asio::awaitable<void> host_send(std::uint32_t id, std::string path, HostSend context);

// The viewer's ordinary transfers still waiting for their outcome, and the folders chosen for
// downloads. Shared between the session and its transfer tasks.
class ViewerTransfers {
public:
    void open(std::uint32_t id, bool sending);
    // True for the one caller that reports the transfer's outcome.
    bool close(std::uint32_t id);
    // Whether `id` is an open transfer this side sends (true) or receives (false).
    std::optional<bool> sending(std::uint32_t id);
    // `close`, keeping the outcome its caller is about to report until `delivered`: a task
    // stopped at the session's end before its event was queued still has it reported.
    bool settle(std::uint32_t id, viewer::ViewerEvent outcome);
    void delivered(std::uint32_t id);
    // Closes every transfer once their tasks have ended: the outcomes held and not delivered,
    // then a failure with `reason` for each transfer still open.
    std::vector<viewer::ViewerEvent> close_all(std::string_view reason);

    Destinations download_folders;

private:
    std::mutex mutex_;
    std::map<std::uint32_t, bool> open_;
    std::map<std::uint32_t, viewer::ViewerEvent> held_;
};

// What the viewer's transfer tasks share with their session.
struct ViewerContext {
    asio::thread_pool* blocking = nullptr;
    transport::link::LinkHandle link;
    runtime::Sender<viewer::ViewerEvent> events;
    std::shared_ptr<ViewerTransfers> transfers;
    std::optional<std::filesystem::path> download_dir;
    std::shared_ptr<Destinations> expected;            // the clipboard's expected files
    std::shared_ptr<IncomingSets> sets;                // the clipboard's incoming sets
    runtime::Sender<clipboard_files::Notice> notices;  // end of a copied-files file
};

// Sends a local file to the host, into `folder` there when given (an upload). The caller has
// opened the transfer in `transfers`.
asio::awaitable<void> viewer_send(std::uint32_t id, std::filesystem::path path, std::optional<std::string> folder,
                                  ViewerContext context);

// Receives one incoming file stream; only a file this side asked for is written.
asio::awaitable<void> viewer_receive(transport::file::FileRecvStream stream, ViewerContext context);

}  // namespace quenlaris::core::transfer
