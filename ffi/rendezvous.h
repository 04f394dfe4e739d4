#pragma once
// The pieces of the core's rendezvous that tests reach: the server choice and the status
// callback that turns a manager's statuses into host events.

#include <expected>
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

// Without any server nothing is dialled: connecting by ID needs one the person gives.
inline constexpr std::string_view kNoRendezvousServer =
    "No hay ningún servidor de encuentro configurado, y sin él no se puede conectar por ID. Arranca "
    "quenlaris-rendezvous en un equipo que alcancen los dos y escribe su dirección y su huella "
    "(servidor:puerto huella) en Ajustes › Servidor, en QUENLARIS_RENDEZVOUS o con «quenlaris-cli set server».";

// The build setting QL_RENDEZVOUS_DEFAULT ("host:9000"), empty in a build without one.
std::string default_rendezvous_server();
// The stored server when not empty, else QUENLARIS_RENDEZVOUS when set, not empty and UTF-8, else
// the built-in default; empty when there is none.
std::string choose_rendezvous_server(const std::optional<std::string>& stored);
bool id_in_range(std::uint32_t id);
// What a remembered-key decision may store for `id`: the key in its one written form (none for
// a forget), or the error text when the ID or the key is not one. Writes nothing.
std::expected<std::optional<std::string>, std::string> known_host_value(std::uint32_t id,
                                                                        std::optional<std::string_view> key);

// Connecting → kind 5; Registered → the ID stored and saved when it differs (or an earlier save
// failed), then kind 6; Disconnected → kind 7 with its text and attempts. Never calls the app
// with the config mutex held.
core::rendezvous::RendezvousManager::StatusCallback status_callback(SendDelegate delegate,
                                                                    core::config::ConfigHandle config);

}  // namespace quenlaris::ffi
