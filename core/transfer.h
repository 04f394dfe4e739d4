#pragma once
// Files received during a session and where they go.
//
// This build does not receive files yet: an incoming file stream is declined with a log line and
// closed, which the sending side reports as a failed transfer.

#include <asio.hpp>

#include <filesystem>
#include <optional>

#include "core/clipboard_files.h"
#include "core/placement.h"
#include "proto/control.h"
#include "runtime/channel.h"
#include "transport/link.h"

namespace quenlaris::core::transfer {

// The user's download folder (XDG_DOWNLOAD_DIR of the user's dirs file, else "Downloads" in the
// home folder of config::home_dir) with "Quenlaris" under it: where received files go by
// default. Never a folder others can write to: one the user's dirs file names in a shared place
// gives way to "Downloads" in the home folder; nothing when the home folder is not known or is
// itself open to others (received files are then declined).
std::optional<std::filesystem::path> default_download_dir();

// What a host's receiving task needs besides its stream.
struct ReceiveContext {
    std::optional<std::filesystem::path> download_dir;     // none: no safe folder, files declined
    runtime::Sender<proto::control::HostMsg> outbox;           // notices to the viewer
    runtime::Sender<clipboard_files::Notice> notices;           // end of a copied-files file
    std::optional<clipboard_files::IncomingSet> incoming;       // the set being fetched, if any
};

// Receives one incoming file stream; run as a task of its own.
asio::awaitable<void> receive_file(transport::file::FileRecvStream stream, ReceiveContext context);

}  // namespace quenlaris::core::transfer
