#pragma once
// The remote file-system requests a viewer may make of this host: list, make a folder, delete,
// rename and download.
//
// This build does not serve them yet: every request is answered with an error the viewer shows.

#include <asio.hpp>

#include <optional>
#include <string_view>

#include "proto/control.h"
#include "transport/link.h"

namespace quenlaris::core::fs {

// What serving a request may use: the pool for blocking file work, and the link on which a
// download sends its file.
struct Context {
    asio::thread_pool* blocking = nullptr;
    transport::link::LinkHandle link;
};

// The text of the error that answers requests this host cannot serve.
inline constexpr std::string_view kUnavailable =
    "las operaciones con archivos de este equipo aún no están disponibles";

// Serves one request; the answer to send back, or nothing when the answer travels otherwise (a
// download's file stream). Never fails: failures are answers.
asio::awaitable<std::optional<proto::control::FsReply>> serve(proto::control::FsRequest request, Context context);

}  // namespace quenlaris::core::fs
