#pragma once
// The pieces of the core's rendezvous that tests reach: the server choice and the status
// callback that turns a manager's statuses into host events.

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/rendezvous.h"
#include "ffi/types.h"

namespace quenlaris::ffi {

inline constexpr std::string_view kRendezvousRunning = "el rendezvous ya está en marcha";
inline constexpr std::string_view kServerLocked =
    "El servidor de conexión de este equipo lo fija su configuración y no se puede cambiar.";

// The build setting QL_RENDEZVOUS_DEFAULT ("host:9000").
std::string default_rendezvous_server();
// The stored server when not empty, else QUENLARIS_RENDEZVOUS when set, not empty and UTF-8, else
// the built-in default.
std::string choose_rendezvous_server(const std::optional<std::string>& stored);
bool id_in_range(std::uint32_t id);

// Connecting → kind 5; Registered → the ID stored and saved when it differs (or an earlier save
// failed), then kind 6; Disconnected → kind 7 with its text and attempts. Never calls the app
// with the config mutex held.
core::rendezvous::RendezvousManager::StatusCallback status_callback(SendDelegate delegate,
                                                                    core::config::ConfigHandle config);

}  // namespace quenlaris::ffi
