// Exports of viewer sessions: connecting, input, commands, file requests, the handle's queries.
#include <string>

#include "core/direct.h"
#include "ffi/include/quenlaris.h"
#include "ffi/lib.h"
#include "ffi/rendezvous.h"
#include "ffi/runtime.h"
#include "ffi/session.h"
#include "ffi/strings.h"

namespace ffi = quenlaris::ffi;
namespace viewer = quenlaris::core::viewer;
namespace input = quenlaris::proto::input;
using quenlaris::proto::input::InputEvent;
using quenlaris::core::viewer::ViewerCommand;

namespace {

void offer_input(QlSession* session, InputEvent event) {
    if (session == nullptr) return;
    (void)session->parts->offer_input(std::move(event));
}

bool offer_command(QlSession* session, ViewerCommand command) {
    if (session == nullptr) return false;
    return session->parts->offer_command(std::move(command));
}

// Whether file and display commands may go. The host ends a session that asks for files before it
// started it, and the session loop has nothing to do with a display, privacy or drop before then:
// until QL_VIEWER_STARTED they are refused with the reason as the last error, never reported as
// queued and then dropped.
bool session_open(QlSession* session) {
    if (session == nullptr) return false;
    if (session->state->started.load()) return true;
    ffi::set_error(ffi::kNotStarted);
    return false;
}

// The id taken for a transfer, or 0 when its command was not queued (the id is used up).
uint32_t offer_transfer(QlSession* session, ViewerCommand command, std::uint32_t id) {
    return offer_command(session, std::move(command)) ? id : 0;
}

// The viewer configuration from the caller's password (null: none) and mode; nothing, with the
// last error set, for an unknown mode.
// QL_CONNECT_CONFIRM_NEW_HOST asks for the confirmation; the callers narrow it to a new host.
std::optional<viewer::ViewerConfig> config_for(QlCore* core, const char* password, uint32_t mode) {
    std::optional<std::string> secret;
    if (auto text = ffi::text_arg(password)) secret.emplace(*text);
    const bool confirm = (mode & QL_CONNECT_CONFIRM_NEW_HOST) != 0;
    const auto session_mode = ffi::session_mode(mode & ~uint32_t{QL_CONNECT_CONFIRM_NEW_HOST});
    if (!session_mode) {
        ffi::set_error(ffi::bad_mode_text(mode));
        return std::nullopt;
    }
    auto config = ffi::viewer_config(*core->config, core->info.name, std::move(secret), *session_mode);
    config.confirm_host = confirm;
    return config;
}

// A new handle whose task `task_for(ends, state, tasks)` makes: the queues, the state with the
// delegate, the parts registered with the core (holding `endpoint` when the session has one).
template <class TaskFor>
QlSession* open_handle(QlCore* core, void* user_data, QlViewerCallback callback,
                       std::optional<quenlaris::transport::Endpoint> endpoint,
                       std::optional<asio::ip::address> peer_ip, TaskFor task_for) {
    auto executor = core->runtime->executor();
    auto channels = ffi::SessionChannels::create(executor);
    auto state = std::make_shared<ffi::SessionState>(std::make_shared<ffi::ViewerDelegate>(user_data, callback));
    state->set_peer_ip(peer_ip);
    auto session = std::make_unique<QlSession>();
    session->state = state;
    session->parts = std::make_shared<ffi::SessionParts>(std::move(channels.input_tx), std::move(channels.command_tx),
                                                         std::move(endpoint));
    core->sessions->add(session->parts);
    auto ends = std::make_shared<ffi::SessionEnds>(ffi::SessionEnds{std::move(channels.input_rx),
                                                                    std::move(channels.command_rx),
                                                                    std::move(channels.event_tx),
                                                                    std::move(channels.event_rx)});
    auto task = quenlaris::runtime::spawn(executor, task_for(ends, state, core->tasks));
    core->tasks->add(task);
    session->parts->set_task(std::move(task));
    return session.release();
}

QlSession* connect(QlCore* core, const char* address, const char* host_key, const char* password, uint32_t mode,
                   void* user_data, QlViewerCallback callback) {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return nullptr;
    }
    auto parsed = quenlaris::core::direct::parse_address(ffi::text_arg(address).value_or(""));
    if (!parsed) {
        ffi::set_error(parsed.error().message());
        return nullptr;
    }
    std::optional<quenlaris::crypto::identity::PublicKey> pin;
    if (host_key != nullptr) {
        // A key that is not UTF-8 is refused rather than taken as absent: it was meant as a pin.
        const auto text = ffi::text_arg(host_key);
        if (!text) {
            ffi::set_error(ffi::kBadHostKey);
            return nullptr;
        }
        if (!text->empty()) {
            auto key = quenlaris::crypto::identity::PublicKey::from_text(*text);
            if (!key) {
                ffi::set_error(ffi::kBadHostKey);
                return nullptr;
            }
            pin = *key;
        }
    }
    auto config = config_for(core, password, mode);
    if (!config) return nullptr;
    // A host whose key was given is known: nothing to confirm.
    if (pin) config->confirm_host = false;
    auto transport_config = quenlaris::transport::endpoint::transport_config();
    if (!transport_config) {
        ffi::set_error(quenlaris::transport::to_string(transport_config.error()));
        return nullptr;
    }
    auto direct_config = std::make_shared<quenlaris::transport::endpoint::TransportConfig>(**transport_config);
    direct_config->handshake_timeout = ffi::kDirectHandshakeLimit;
    auto endpoint = quenlaris::transport::endpoint::client_endpoint(
        core->runtime->executor(), quenlaris::transport::any_address(), std::move(direct_config));
    if (!endpoint) {
        ffi::set_error(quenlaris::transport::to_string(endpoint.error()));
        return nullptr;
    }
    std::shared_ptr<const quenlaris::crypto::identity::Identity> identity;
    {
        std::lock_guard lock(core->config->mutex);
        identity = std::make_shared<const quenlaris::crypto::identity::Identity>(
            quenlaris::crypto::identity::Identity::from_secret(core->config->config.identity.secret()));
    }
    return open_handle(core, user_data, callback, *endpoint, parsed->address(),
                       [endpoint = *endpoint, address = *parsed, identity, pin, config = *config](
                           auto ends, auto state, auto tasks) {
                           return [endpoint, address, identity, pin, config, ends, state,
                                   tasks]() -> asio::awaitable<void> {
                               co_await ffi::connect_direct(endpoint, address, identity, pin, config,
                                                            std::move(*ends), state, tasks);
                           };
                       });
}

QlSession* connect_by_id(QlCore* core, uint32_t id, const char* password, uint32_t mode, void* user_data,
                         QlViewerCallback callback) {
    if (core == nullptr) {
        ffi::set_error(ffi::kNullCore);
        return nullptr;
    }
    if (!ffi::id_in_range(id)) {
        ffi::set_error(ffi::kBadDeviceId);
        return nullptr;
    }
    auto manager = core->rendezvous_manager();
    if (!manager) {
        ffi::set_error(core->rendezvous_server().empty() ? ffi::kNoRendezvousServer : ffi::kRendezvousNotRunning);
        return nullptr;
    }
    auto config = config_for(core, password, mode);
    if (!config) return nullptr;
    // No peer IP until the pairing names one, and no endpoint of its own: the managers' carry it.
    return open_handle(core, user_data, callback, std::nullopt, std::nullopt,
                       [manager, settings = core->config, device = quenlaris::proto::id::DeviceId{id},
                        config = *config](auto ends, auto state, auto tasks) {
                           return [manager, settings, device, config, ends, state,
                                   tasks]() -> asio::awaitable<void> {
                               co_await ffi::connect_by_id(manager, settings, device, config, std::move(*ends),
                                                           state, tasks);
                           };
                       });
}

char* key_text(QlSession* session, bool fingerprint) {
    if (session == nullptr) return ffi::owned_text("");
    auto key = session->state->host_key();
    if (!key) return ffi::owned_text("");
    return ffi::owned_text(fingerprint ? key->fingerprint().str() : key->to_text());
}

}  // namespace

extern "C" {

QlSession* ql_session_connect(QlCore* core, const char* address, const char* host_key, const char* password,
                              uint32_t mode, uint32_t reserved, void* user_data, QlViewerCallback callback) noexcept {
    (void)reserved;
    return ffi::guard<QlSession*>(nullptr,
                                  [&] { return connect(core, address, host_key, password, mode, user_data, callback); });
}

QlSession* ql_session_connect_by_id(QlCore* core, uint32_t id, const char* password, uint32_t mode, void* user_data,
                                    QlViewerCallback callback) noexcept {
    return ffi::guard<QlSession*>(nullptr,
                                  [&] { return connect_by_id(core, id, password, mode, user_data, callback); });
}

void ql_session_free(QlSession* session) noexcept {
    if (session == nullptr) return;
    ffi::guard<int>(0, [&] {
        session->close();
        return 0;
    });
    delete session;
}

char* ql_session_peer_ip(QlSession* session) noexcept {
    return ffi::guard<char*>(nullptr, [&] {
        if (session == nullptr) return ffi::owned_text("");
        auto ip = session->state->peer_ip();
        return ffi::owned_text(ip ? ip->to_string() : std::string());
    });
}

char* ql_session_host_key(QlSession* session) noexcept {
    return ffi::guard<char*>(nullptr, [&] { return key_text(session, false); });
}

char* ql_session_host_fingerprint(QlSession* session) noexcept {
    return ffi::guard<char*>(nullptr, [&] { return key_text(session, true); });
}

bool ql_session_first_contact(QlSession* session) noexcept {
    return session != nullptr && session->state->first_contact.load();
}

char* ql_session_offered_host_key(QlSession* session) noexcept {
    return ffi::guard<char*>(nullptr, [&] {
        return ffi::owned_text(session == nullptr ? std::string() : session->state->offered_key());
    });
}

bool ql_session_confirm_host(QlSession* session, bool trust) noexcept {
    return ffi::guard<bool>(false, [&] {
        if (session == nullptr) return false;
        if (trust) session->state->trusted();
        return offer_command(session, ViewerCommand::ConfirmHost{trust});
    });
}

// ---- input

void ql_session_pointer_move(QlSession* session, uint8_t modifiers, float x, float y) noexcept {
    ffi::guard<int>(0, [&] {
        offer_input(session, InputEvent::PointerMove{x, y, modifiers});
        return 0;
    });
}

void ql_session_pointer_button(QlSession* session, uint8_t button, bool pressed, uint8_t modifiers, float x,
                               float y) noexcept {
    if (button > 4) return;
    ffi::guard<int>(0, [&] {
        offer_input(session, InputEvent::PointerButton{x, y, button, pressed, modifiers});
        return 0;
    });
}

void ql_session_scroll(QlSession* session, bool precise, uint8_t modifiers, float x, float y, float dx,
                       float dy) noexcept {
    ffi::guard<int>(0, [&] {
        offer_input(session, InputEvent::Scroll{x, y, dx, dy, precise, modifiers});
        return 0;
    });
}

void ql_session_key(QlSession* session, uint16_t hid_usage, bool pressed, uint8_t modifiers) noexcept {
    ffi::guard<int>(0, [&] {
        offer_input(session, InputEvent::Key{input::KeyCode{hid_usage}, pressed, modifiers});
        return 0;
    });
}

void ql_session_text(QlSession* session, const char* text) noexcept {
    if (session == nullptr) return;
    ffi::guard<int>(0, [&] {
        auto given = ffi::text_arg(text);
        // A text one control message cannot carry would end the session when sent.
        if (given && ffi::text_fits(*given)) offer_input(session, InputEvent::Text{std::string(*given)});
        return 0;
    });
}

void ql_session_release_all(QlSession* session) noexcept {
    ffi::guard<int>(0, [&] {
        offer_input(session, InputEvent::ReleaseAll{});
        return 0;
    });
}

// ---- commands

bool ql_session_select_display(QlSession* session, uint8_t display) noexcept {
    return ffi::guard<bool>(false, [&] {
        if (!session_open(session)) return false;
        return offer_command(session, ViewerCommand::SelectDisplay{display});
    });
}

bool ql_session_set_displays(QlSession* session, const uint8_t* displays, size_t count) noexcept {
    if (session == nullptr || count > ffi::kMaxDisplays) return false;
    return ffi::guard<bool>(false, [&] {
        std::vector<std::uint8_t> list;
        if (displays != nullptr && count != 0) list.assign(displays, displays + count);
        if (!session_open(session)) return false;
        return offer_command(session, ViewerCommand::SetDisplays{std::move(list)});
    });
}

bool ql_session_set_input_target(QlSession* session, uint8_t display) noexcept {
    return ffi::guard<bool>(false, [&] { return offer_command(session, ViewerCommand::SetInputTarget{display}); });
}

bool ql_session_set_host_privacy(QlSession* session, bool blank_screen, bool block_input) noexcept {
    return ffi::guard<bool>(false, [&] {
        if (!session_open(session)) return false;
        return offer_command(session, ViewerCommand::SetHostPrivacy{blank_screen, block_input});
    });
}

bool ql_session_set_quality(QlSession* session, uint32_t preset) noexcept {
    using quenlaris::core::quality::QualityPreset;
    const QualityPreset chosen =
        preset == 0 ? QualityPreset::Speed : preset == 2 ? QualityPreset::Quality : QualityPreset::Balanced;
    return ffi::guard<bool>(false, [&] { return offer_command(session, ViewerCommand::SetQuality{chosen}); });
}

bool ql_session_set_video_paused(QlSession* session, bool paused) noexcept {
    return ffi::guard<bool>(false, [&] { return offer_command(session, ViewerCommand::SetVideoPaused{paused}); });
}

bool ql_session_request_keyframe(QlSession* session) noexcept {
    return ffi::guard<bool>(false, [&] { return offer_command(session, ViewerCommand::RequestKeyframes{}); });
}

uint32_t ql_session_send_file(QlSession* session, const char* path) noexcept {
    return ffi::guard<uint32_t>(0, [&]() -> uint32_t {
        const auto local = ffi::text_arg(path);
        if (session == nullptr || !local || !session_open(session)) return 0;
        const std::uint32_t id = session->next_transfer.fetch_add(1);
        return offer_transfer(session, ViewerCommand::SendFile{id, std::string(*local)}, id);
    });
}

uint32_t ql_session_fs_download(QlSession* session, const char* remote_path, const char* local_folder) noexcept {
    return ffi::guard<uint32_t>(0, [&]() -> uint32_t {
        const auto remote = ffi::text_arg(remote_path);
        const auto folder = ffi::text_arg(local_folder);
        if (session == nullptr || !remote || !folder || !session_open(session)) return 0;
        const std::uint32_t id = session->next_transfer.fetch_add(1);
        return offer_transfer(session, ViewerCommand::FsDownload{id, std::string(*remote), std::string(*folder)}, id);
    });
}

uint32_t ql_session_fs_upload(QlSession* session, const char* local_path, const char* remote_folder) noexcept {
    return ffi::guard<uint32_t>(0, [&]() -> uint32_t {
        const auto local = ffi::text_arg(local_path);
        const auto folder = ffi::text_arg(remote_folder);
        if (session == nullptr || !local || !folder || !session_open(session)) return 0;
        const std::uint32_t id = session->next_transfer.fetch_add(1);
        return offer_transfer(session, ViewerCommand::FsUpload{id, std::string(*local), std::string(*folder)}, id);
    });
}

bool ql_session_fs_list(QlSession* session, uint32_t request_id, const char* path) noexcept {
    return ffi::guard<bool>(false, [&] {
        if (!session_open(session)) return false;
        return offer_command(session, ViewerCommand::FsList{request_id, std::string(ffi::text_arg(path).value_or(""))});
    });
}

bool ql_session_fs_mkdir(QlSession* session, uint32_t request_id, const char* parent, const char* name) noexcept {
    return ffi::guard<bool>(false, [&] {
        const auto given = ffi::text_arg(name);
        if (!given || !session_open(session)) return false;
        return offer_command(session, ViewerCommand::FsMkdir{request_id, std::string(ffi::text_arg(parent).value_or("")),
                                                             std::string(*given)});
    });
}

bool ql_session_fs_delete(QlSession* session, uint32_t request_id, const char* path) noexcept {
    return ffi::guard<bool>(false, [&] {
        const auto given = ffi::text_arg(path);
        if (!given || !session_open(session)) return false;
        return offer_command(session, ViewerCommand::FsDelete{request_id, std::string(*given)});
    });
}

bool ql_session_fs_rename(QlSession* session, uint32_t request_id, const char* path, const char* new_name) noexcept {
    return ffi::guard<bool>(false, [&] {
        const auto given = ffi::text_arg(path);
        const auto name = ffi::text_arg(new_name);
        if (!given || !name || !session_open(session)) return false;
        return offer_command(session, ViewerCommand::FsRename{request_id, std::string(*given), std::string(*name)});
    });
}

bool ql_session_drop_files(QlSession* session, const char* paths, float x, float y) noexcept {
    return ffi::guard<bool>(false, [&] {
        const auto given = ffi::text_arg(paths);
        if (session == nullptr || !given) return false;
        auto lines = ffi::drop_paths(*given);
        if (lines.empty() || !session_open(session)) return false;
        std::vector<std::filesystem::path> list(lines.begin(), lines.end());
        return offer_command(session,
                             ViewerCommand::DropFiles{std::move(list), ffi::clamp_unit(x), ffi::clamp_unit(y)});
    });
}

}  // extern "C"
