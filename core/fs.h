#pragma once
// The remote file-system requests a viewer may make of this host: list, make a folder, delete,
// rename (and download, which is a file transfer). Each runs with the rights of the user the host
// runs as; paths are not confined. All functions here are blocking: only the blocking pool calls
// them.
//
// Changes act relative to descriptors and never follow a link inside what they touch: a delete
// removes a link as a link, a rename never replaces an item, a folder is made under its parent's
// descriptor.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "proto/control.h"

namespace quenlaris::core::fs {

using proto::control::FsError;
using proto::control::FsListing;

// The text of an invalid new name.
inline constexpr std::string_view kInvalidName = "nombre no válido";
// The text of a folder whose listing would not fit one control message.
inline constexpr std::string_view kTooManyEntries = "la carpeta tiene demasiadas entradas para mostrarla";

// Largest encoded answer a listing may make; a folder whose answer would pass it is refused
// with kTooManyEntries once the limit is reached, without reading the rest.
std::size_t max_listing_bytes();

// Not found, permission denied and already exists to their variants; everything else Other
// with the system's text.
FsError map_error(std::error_code ec);

// The name trimmed of white space; kInvalidName when that is "", "." or "..", or holds "/" or "\".
std::expected<std::string, std::string> single_component(std::string_view name);

// The folder's entries in listing order; the empty path is the home folder.
std::expected<FsListing, FsError> list(const std::string& path);
// Same, stopping with kTooManyEntries once the encoded answer would pass `max_bytes`.
std::expected<FsListing, FsError> list(const std::string& path, std::size_t max_bytes);

// Creates one new folder `name` in `parent` (the home folder when empty); no parents are made.
std::expected<void, FsError> make_dir(const std::string& parent, const std::string& name);

// Removes the item; a folder with everything inside it, links removed as links.
std::expected<void, FsError> remove(const std::string& path);

// Gives the item a new name in the same folder; AlreadyExists when the name is taken.
std::expected<void, FsError> rename(const std::string& path, const std::string& new_name);

// Runs one request other than a download; its answer.
proto::control::FsReply serve(const proto::control::FsRequest& request);

}  // namespace quenlaris::core::fs
