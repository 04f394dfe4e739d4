#include "core/transfer.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/diag.h"
#include "platform/system.h"

namespace quenlaris::core::transfer {

namespace {

std::filesystem::path home() {
    if (auto o = platform::system::home_dir_override()) return *o;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    return std::filesystem::temp_directory_path();
}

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

}  // namespace

std::filesystem::path default_download_dir() {
    auto home_dir = home();
    return xdg_download_dir(home_dir).value_or(home_dir / "Downloads") / "Quenlaris";
}

asio::awaitable<void> receive_file(transport::file::FileRecvStream stream, ReceiveContext) {
    diag::logger("quenlaris_core::transfer")
        ->info("archivos: recibir archivos aún no está disponible en este equipo; se rechaza el archivo entrante");
    (void)stream;  // dropping the stream ends it
    co_return;
}

}  // namespace quenlaris::core::transfer
