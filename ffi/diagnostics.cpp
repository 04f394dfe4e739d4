#include "ffi/diagnostics.h"

#include <fmt/format.h>

#include "core/diag.h"
#include "ffi/include/quenlaris.h"
#include "ffi/lib.h"
#include "ffi/runtime.h"
#include "transport/reach.h"

namespace quenlaris::ffi {

namespace {

constexpr std::size_t kTailLines = 200;

// Where the connection by ID adds its lines: its device ID and its server's status.
void rendezvous_lines(QlCore& core, std::string& out) {
    std::shared_ptr<core::rendezvous::RendezvousManager> manager;
    {
        std::lock_guard lock(core.rendezvous_mutex);
        manager = core.rendezvous;
    }
    if (!manager) {
        out += "Servidor: sin conexión por ID arrancada\n";
        return;
    }
    if (auto id = manager->device_id()) out += fmt::format("ID: {}\n", proto::id::to_string(*id));
    else out += "ID: sin ID todavía\n";
    const auto status = manager->status();
    std::string state;
    if (status.is_connecting()) state = "conectando";
    else if (status.registered_id()) state = "registrado";
    else state = fmt::format("sin conexión ({}; {} intentos)", status.disconnected()->error, status.disconnected()->attempts);
    out += fmt::format("Servidor: {} — {}\n", manager->server(), state);
}

}  // namespace

std::optional<std::string> system_outbound_ip() {
    auto ip = transport::reach::outbound_ip();
    if (!ip) return std::nullopt;
    return ip->to_string();
}

std::string diagnostics_report(QlCore& core, const OutboundProbe& outbound) {
    std::string out = "=== Quenlaris — diagnóstico ===\n";
    out += fmt::format("Versión: 0.4.4 (linux {})\n", core::diag::build_arch());
    out += fmt::format("Equipo: {} · {}\n", core.info.name, core.info.os);
    std::string fingerprint;
    {
        std::lock_guard lock(core.config->mutex);
        fingerprint = core.config->config.identity.fingerprint().str();
    }
    out += fmt::format("Huella: {}\n", fingerprint);
    rendezvous_lines(core, out);
    if (auto ip = outbound ? outbound() : std::nullopt) out += fmt::format("Red: sale por {}\n", *ip);
    else out += "Red: sin red\n";
    if (auto path = core::diag::current_log_path()) {
        out += fmt::format("Registro: {}\n", core::diag::lossy_utf8(path->string()));
        out += "\n--- últimas líneas del registro de la app ---\n";
        if (auto tail = core::diag::tail(*path, kTailLines)) {
            out += *tail;
            out += "\n";
        } else {
            out += "(no se pudo leer)\n";
        }
    }
    return out;
}

}  // namespace quenlaris::ffi

extern "C" char* ql_diagnostics_report(QlCore* core) noexcept {
    if (core == nullptr) {
        quenlaris::ffi::set_error(quenlaris::ffi::kNullCore);
        return nullptr;
    }
    return quenlaris::ffi::owned_text(quenlaris::ffi::diagnostics_report(*core, quenlaris::ffi::system_outbound_ip));
}
