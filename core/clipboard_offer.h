#pragma once
// The offer of copied files: the local paths a copy holds turned into the entries the peer is
// offered (relative names, sizes, folder flags) and the local files to send, in one order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/control.h"

namespace quenlaris::core::clipboard_files {

using proto::control::ClipboardEntry;

// The most entries one offer holds.
inline constexpr std::size_t kMaxOfferEntries = 10'000;
// The most name components of one entry: a copied item is one, its children two, and so on.
inline constexpr std::size_t kMaxOfferDepth = 128;

// Whether entries form a set the walk below could have made: at most kMaxOfferEntries, each name
// a top-level name or a folder entry's name given before it plus "/" and one more component, at
// most kMaxOfferDepth components. Otherwise the fault: "más de 10000 elementos", "más de 128
// niveles de carpetas", "«{}» no está dentro de ninguna carpeta de la copia". A peer's offer is
// checked before anything of it touches the disk.
std::optional<std::string> check_offer_shape(const std::vector<ClipboardEntry>& entries);

// An offer's entries and the local path of each file entry, in entry order.
struct Offer {
    proto::control::ClipboardFiles files;
    std::vector<std::filesystem::path> paths;
};

// Walks the copied paths in order: each item's own entry, a folder's children after it sorted by
// their raw name bytes, depth first. Links and special files give no entry. Errors (the whole
// offer fails at the first): "{} no tiene nombre", "{}: {}" (path and system error),
// "más de 10000 elementos", "más de 128 niveles de carpetas", "no hay nada que mandar". Blocking:
// run on the blocking pool.
std::expected<Offer, std::string> build_offer(std::uint32_t set_id, const std::vector<std::filesystem::path>& paths);

// One step of the walk: appends `path`'s entries under the relative `name`.
std::expected<void, std::string> recorrer(const std::filesystem::path& path, const std::string& name,
                                          std::vector<ClipboardEntry>& entries,
                                          std::vector<std::filesystem::path>& files);

// A size for the log: megabytes below 1 GiB, gigabytes from it, one decimal ("1.5 MB", "1.0 GB").
std::string tamano(std::uint64_t bytes);

}  // namespace quenlaris::core::clipboard_files
