// The rendezvous program's command line.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/server.h"
#include "transport/address.h"

namespace quenlaris::server {

struct ProgramOptions {
  // Every address of both families ([::] taking IPv4 too; 0.0.0.0 on a machine without IPv6).
  udp::endpoint listen = transport::any_address(9000);
  std::optional<udp::endpoint> relay;         // --relay; default the listen IP with port 9001
  std::optional<udp::endpoint> relay_public;  // --relay-public
  bool no_relay = false;
  std::optional<std::filesystem::path> state_file;  // --state FICHERO
  bool in_memory = false;                           // --state none
  std::chrono::milliseconds id_expiry = std::chrono::days(180);
  NewIdRules new_ids;
  std::optional<std::filesystem::path> key_file;
  Limits limits;
  bool help = false;
  // For tests of what lies behind NATs: every client's server-reflexive address reported as this
  // one, and every candidate sent to a peer moved to an address that never answers (192.0.2.1).
  std::optional<udp::endpoint> script_reflexive;
  bool script_unreachable_candidates = false;
};

inline constexpr const char* kUsage =
    "uso: quenlaris-rendezvous [--listen IP:PUERTO] [--relay IP:PUERTO] [--relay-public IP:PUERTO]\n"
    "                          [--no-relay] [--state FICHERO] [--key FICHERO] [--max-clients N]\n"
    "                          [--registrations-per-source N] [--connects-per-target N]\n"
    "                          [--id-expiry DURACIÓN] [--new-ids-per-source N] [--new-id-interval DURACIÓN]\n"
    "                          [--connects-per-requester N] [--connects-per-source N]\n"
    "                          [--presence-ids-per-second N]\n"
    "                          (pruebas) [--script-reflexive IP:PUERTO] [--script-unreachable-candidates]\n"
    "\n"
    "Los ID asignados se guardan en una base de datos SQLite: --state FICHERO, o sin --state\n"
    "ids.db en la carpeta de datos ($STATE_DIRECTORY, si no $XDG_STATE_HOME/quenlaris-rendezvous,\n"
    "si no ~/.local/state/quenlaris-rendezvous), creada privada (0700, fichero 0600). Con\n"
    "--state none no se guarda nada y al reiniciar se liberan todos los ID. Un estado JSON de\n"
    "versiones anteriores se importa una vez; el JSON queda como FICHERO.importado.\n"
    "--id-expiry: un ID cuyo equipo no se registra en ese tiempo vuelve a estar libre (180d; 0 nunca).\n"
    "--new-ids-per-source: ID nuevos seguidos por dirección IPv4 o red IPv6 /64 (10; 0 sin límite),\n"
    "y uno más cada --new-id-interval (1m). Registrar de nuevo un equipo conocido nunca se limita.\n"
    "DURACIÓN: un número con s, m, h o d (30s, 12h, 180d).\n";

// The state file when none is named: ids.db in the default data folder.
inline constexpr const char* kDefaultStateName = "ids.db";

// An IPv4 "a.b.c.d:port" or IPv6 "[addr]:port" address; nullopt when malformed.
std::optional<udp::endpoint> parse_address(const std::string& text);

// The options, or the message that says what is wrong with them.
std::expected<ProgramOptions, std::string> parse_options(const std::vector<std::string>& args);

// Where the relay binds and what it announces; nullopt (with the warning to print) when it cannot
// run: an unspecified bind address needs --relay-public, since clients accept acknowledgements
// only from exactly the offered address.
struct RelayPlan {
  std::optional<udp::endpoint> bind;
  std::optional<udp::endpoint> announce;
  std::string warning;
};
RelayPlan plan_relay(const ProgramOptions& options);

}  // namespace quenlaris::server
