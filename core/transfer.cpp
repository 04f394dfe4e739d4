#include "core/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/diag.h"

namespace quenlaris::core::transfer {

namespace {

// XDG_DOWNLOAD_DIR from user-dirs.dirs: a quoted value, "$HOME/..." or an absolute path.
std::optional<std::filesystem::path> xdg_download_dir(const std::filesystem::path& home_dir) {
    std::filesystem::path config;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') {
        config = c;
    } else {
        config = home_dir / ".config";
    }
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.starts_with("$HOME/")) return home_dir / value.substr(6);
        if (value.starts_with("/")) return std::filesystem::path(value);
    }
    return std::nullopt;
}

// Whether received files may go to `folder`: no one else can create, replace or take it. The
// nearest part of the path that exists must be a directory others cannot write to (a shared
// folder such as /tmp lets anyone create the folder first), and the folder itself, when it
// exists, must be this user's own.
bool private_enough(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return false;
    std::filesystem::path p = folder;
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) != 0) return false;
            return p != folder || st.st_uid == ::geteuid();
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        if (!p.has_relative_path()) return false;
        p = p.parent_path();
    }
}

}  // namespace

std::optional<std::filesystem::path> default_download_dir() {
    const auto home_dir = config::home_dir();
    // A home that is not known (relative: the current folder) offers no folder of the user's own.
    if (!home_dir.is_absolute()) return std::nullopt;
    if (auto xdg = xdg_download_dir(home_dir)) {
        if (auto folder = *xdg / "Quenlaris"; private_enough(folder)) return folder;
    }
    if (auto folder = home_dir / "Downloads" / "Quenlaris"; private_enough(folder)) return folder;
    return std::nullopt;
}

asio::awaitable<void> receive_file(transport::file::FileRecvStream stream, ReceiveContext) {
    diag::logger("quenlaris_core::transfer")
        ->info("archivos: recibir archivos aún no está disponible en este equipo; se rechaza el archivo entrante");
    (void)stream;  // dropping the stream ends it
    co_return;
}

}  // namespace quenlaris::core::transfer
