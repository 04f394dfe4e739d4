#include "core/fs.h"

#include "core/diag.h"

namespace quenlaris::core::fs {

asio::awaitable<std::optional<proto::control::FsReply>> serve(proto::control::FsRequest request, Context) {
    using proto::control::FsError;
    using proto::control::FsReply;
    diag::logger("quenlaris_core::fs")->info("archivos: petición {} rechazada: {}", request.id(), kUnavailable);
    FsError error{FsError::Other{std::string(kUnavailable)}};
    // Built in a named local: GCC 12 mishandles aggregate temporaries in co_return.
    std::optional<FsReply> reply;
    if (std::holds_alternative<proto::control::FsRequest::List>(request)) {
        reply.emplace(FsReply::Listing{request.id(), std::unexpected(error)});
    } else {
        reply.emplace(FsReply::Done{request.id(), std::unexpected(error)});
    }
    co_return reply;
}

}  // namespace quenlaris::core::fs
