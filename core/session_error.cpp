#include "core/session_error.h"

namespace quenlaris::core::session_error {

namespace {
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
}  // namespace

std::string to_string(const SessionError& error) {
    return std::visit(
        Overloaded{
            [](const SessionError::Transport& e) { return "error de transporte: " + transport::to_string(e.error); },
            [](const SessionError::Codec& e) { return "error de codificación: " + codec::to_string(e.error); },
            [](const SessionError::Capture& e) { return "error de captura: " + capture::to_string(e.error); },
            [](const SessionError::Protocol& e) { return "error de protocolo: " + proto::framing::to_string(e.error); },
            [](const SessionError::OutOfOrder& e) {
                return "el visor mandó " + std::string(e.message) + " fuera de orden";
            },
        },
        error.kind);
}

}  // namespace quenlaris::core::session_error
