#include "core/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/diag.h"
#include "core/fileio.h"
#include "core/rendezvous.h"
#include "core/strict_json.h"
#include "crypto/identity.h"
#include "proto/unicode.h"

namespace quenlaris::core::profile {

namespace {

using strict_json::Value;

constexpr std::size_t kSignatureHex = 128;
constexpr std::size_t kKeyHex = 64;
constexpr std::size_t kTail = kMagic.size() + 5;  // n (4 bytes), the magic, the version
constexpr std::size_t kHead = kMagic.size() + 1;  // the magic, the version

const auto& log() {
  static const auto logger = diag::logger("quenlaris_core::profile");
  return logger;
}

std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t hex_chars) {
  if (text.size() != hex_chars) return std::nullopt;
  return config::decode_hex(text);
}

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<Signed> parse(std::string_view bytes) {
  auto parsed = strict_json::parse(bytes);
  if (!parsed) return std::nullopt;
  const Value* datos = nullptr;
  const Value* firma = nullptr;
  if (parsed->is_object()) {
    datos = parsed->find("datos");
    firma = parsed->find("firma");
  } else if (parsed->is_array() && parsed->items.size() == 2) {
    datos = &parsed->items[0];
    firma = &parsed->items[1];
  }
  if (datos == nullptr || firma == nullptr || !datos->is_string() || !firma->is_string()) return std::nullopt;
  return Signed{datos->text, firma->text};
}

std::optional<Signed> from_link(std::string_view link) {
  std::string_view text = proto::unicode::trim_white_space(link);
  std::size_t at = text.rfind("d=");
  std::string_view candidate = at == std::string_view::npos ? text : text.substr(at + 2);
  candidate = candidate.substr(0, candidate.find_first_of("&#"));
  if (candidate.size() % 2 != 0 || candidate.size() > kMaxLinkHex) return std::nullopt;
  auto bytes = config::decode_hex(candidate);
  if (!bytes) return std::nullopt;
  return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<Signed> from_exe(const std::filesystem::path& path) {
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kTail) return std::nullopt;
  std::array<char, kTail> tail{};
  if (!read_at(fd.get(), size - kTail, tail)) return std::nullopt;
  if (std::string_view(tail.data() + 4, kMagic.size()) != kMagic || tail[kTail - 1] != kTrailerVersion) {
    return std::nullopt;
  }
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<std::uint8_t>(tail[static_cast<std::size_t>(i)]);
  if (n > kMaxDocument) return std::nullopt;
  if (size < std::uint64_t{n} + kHead + kTail) return std::nullopt;
  std::string head(n + kHead, '\0');
  if (!read_at(fd.get(), size - n - kHead - kTail, head)) return std::nullopt;
  if (std::string_view(head).substr(0, kMagic.size()) != kMagic || head[kMagic.size()] != kTrailerVersion) {
    return std::nullopt;
  }
  return parse(std::string_view(head).substr(kHead));
}

std::expected<Profile, std::string> verify(const Signed& document, std::string_view publisher_key) {
  auto refused = std::unexpected(std::string(kNotSigned));
  auto key = decode_exact(proto::unicode::trim_white_space(publisher_key), kKeyHex);
  if (!key) return refused;
  auto signature = decode_exact(proto::unicode::trim_white_space(document.firma), kSignatureHex);
  if (!signature) return refused;
  auto message = std::span(reinterpret_cast<const std::uint8_t*>(document.datos.data()), document.datos.size());
  if (!crypto::identity::verify_signature(*key, message, *signature)) return refused;

  auto inner = strict_json::parse(document.datos);
  if (!inner || !inner->is_object()) return refused;
  const Value* version = inner->find("v");
  if (version == nullptr || version->as_i64() != std::optional<std::int64_t>(1)) return refused;
  const Value* kind = inner->find("tipo");
  if (kind == nullptr || !kind->is_string() || kind->text != "perfil") return refused;
  Profile profile;
  if (const Value* name = inner->find("nombre"); name != nullptr && name->is_string()) profile.name = name->text;
  if (const Value* server = inner->find("servidor"); server != nullptr && server->is_string()) {
    profile.server = std::string(proto::unicode::trim_white_space(server->text));
  }
  if (const Value* lock = inner->find("bloquear"); lock != nullptr && lock->is_bool()) profile.locked = lock->boolean;
  if (profile.server.empty()) return refused;
  // The server's key fingerprint, optional (older readers pass over a member they do not know):
  // the server is kept pinned, in the same written form as one the person gives.
  if (const Value* pin = inner->find("huella"); pin != nullptr) {
    if (!pin->is_string()) return refused;
    auto entry = rendezvous::parse_server(profile.server + " " + std::string(proto::unicode::trim_white_space(pin->text)));
    if (!entry || !entry->pin) return refused;
    profile.server = entry->text();
  }
  return profile;
}

bool same_signature(std::string_view a, std::string_view b) {
  auto first = decode_exact(proto::unicode::trim_white_space(a), kSignatureHex);
  auto second = decode_exact(proto::unicode::trim_white_space(b), kSignatureHex);
  return first && second && *first == *second;
}

std::expected<Outcome, std::string> apply_with_key(config::SharedConfig& config, const Signed& document,
                                                   std::string_view publisher_key) {
  auto profile = verify(document, publisher_key);
  if (!profile) return std::unexpected(profile.error());

  std::lock_guard lock(config.mutex);
  auto& settings = config.config.settings;
  // The same document in another hex case or spacing is still the same document.
  if (settings.profile && same_signature(settings.profile->signature, document.firma)) return Outcome{false, {}};
  auto previous_server = settings.rendezvous_addr;
  auto previous_profile = settings.profile;
  settings.rendezvous_addr = profile->server;
  settings.profile = Applied{profile->name, profile->server, profile->locked, document.firma};
  if (auto saved = config.config.save(); !saved) {
    // Nothing may stay changed in memory for a later, unrelated save to write.
    settings.rendezvous_addr = std::move(previous_server);
    settings.profile = std::move(previous_profile);
    return std::unexpected(saved.error().message());
  }
  log()->info("perfil: «{}», servidor {}{}", profile->name, profile->server, profile->locked ? " (bloqueado)" : "");
  return Outcome{true, std::move(*profile)};
}

std::expected<Outcome, std::string> apply(config::SharedConfig& config, const Signed& document) {
  return apply_with_key(config, document, publisher_key_text());
}

std::optional<Applied> status(config::SharedConfig& config) {
  std::lock_guard lock(config.mutex);
  return config.config.settings.profile;
}

bool server_change_allowed(const config::Settings& settings, const std::optional<std::string>& value) {
  if (!settings.profile || !settings.profile->locked) return true;
  return value == settings.rendezvous_addr;
}

}  // namespace quenlaris::core::profile
