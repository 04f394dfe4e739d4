#include "core/clipboard_offer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "core/diag.h"
#include "core/session_text.h"

namespace quenlaris::core::clipboard_files {

namespace {

std::string too_deep() { return "más de " + std::to_string(kMaxOfferDepth) + " niveles de carpetas"; }

std::string system_error_text(const std::filesystem::path& path) {
    return diag::lossy_utf8(path.native()) + ": " + std::error_code(errno, std::system_category()).message();
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<std::string> check_offer_shape(const std::vector<ClipboardEntry>& entries) {
    if (entries.size() > kMaxOfferEntries) return "más de " + std::to_string(kMaxOfferEntries) + " elementos";
    // Each folder entry's name and its number of components.
    std::unordered_map<std::string_view, std::size_t> folders;
    for (const auto& entry : entries) {
        const std::string_view name = entry.name;
        std::size_t depth = 1;
        if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
            const auto parent = folders.find(name.substr(0, slash));
            if (parent == folders.end()) {
                return "«" + session_text::clean_peer_text(name, 60) + "» no está dentro de ninguna carpeta de la copia";
            }
            depth = parent->second + 1;
        }
        if (depth > kMaxOfferDepth) return too_deep();
        if (entry.folder) folders.emplace(name, depth);
    }
    return std::nullopt;
}

std::expected<void, std::string> recorrer(const std::filesystem::path& path, const std::string& name,
                                          std::vector<ClipboardEntry>& entries,
                                          std::vector<std::filesystem::path>& files) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(system_error_text(path));
    if (S_ISLNK(st.st_mode)) return {};
    if (entries.size() >= kMaxOfferEntries) {
        return std::unexpected("más de " + std::to_string(kMaxOfferEntries) + " elementos");
    }
    if (static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) >= kMaxOfferDepth) {
        return std::unexpected(too_deep());
    }
    if (S_ISDIR(st.st_mode)) {
        entries.push_back({name, 0, true});
        std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
        if (!dir) return std::unexpected(system_error_text(path));
        std::vector<std::string> children;
        while (const dirent* e = ::readdir(dir.get())) {
            const std::string_view child = e->d_name;
            if (child != "." && child != "..") children.emplace_back(child);
        }
        dir.reset();
        std::sort(children.begin(), children.end());  // raw bytes, a prefix first
        for (const auto& child : children) {
            auto walked = recorrer(path / child, name + "/" + diag::lossy_utf8(child), entries, files);
            if (!walked) return walked;
        }
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        entries.push_back({name, static_cast<std::uint64_t>(st.st_size), false});
        files.push_back(path);
    }
    return {};
}

std::expected<Offer, std::string> build_offer(std::uint32_t set_id, const std::vector<std::filesystem::path>& paths) {
    Offer offer;
    offer.files.set_id = set_id;
    for (const auto& path : paths) {
        auto leaf = path.filename();
        if (leaf.empty()) leaf = path.parent_path().filename();  // "Fotos/" names Fotos
        if (leaf.empty() || leaf == "." || leaf == "..") {
            return std::unexpected(diag::lossy_utf8(path.native()) + " no tiene nombre");
        }
        auto walked = recorrer(path, diag::lossy_utf8(leaf.native()), offer.files.entries, offer.paths);
        if (!walked) return std::unexpected(walked.error());
    }
    if (offer.files.entries.empty()) return std::unexpected("no hay nada que mandar");
    return offer;
}

std::string tamano(std::uint64_t bytes) {
    constexpr std::uint64_t kGiB = 1'073'741'824;
    char text[64];
    if (bytes < kGiB) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1'048'576.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
    }
    return text;
}

}  // namespace quenlaris::core::clipboard_files
