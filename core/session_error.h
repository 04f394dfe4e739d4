#pragma once
// Why a remote session failed; shared by the host and the viewer ends of a session.

#include <string>
#include <string_view>
#include <variant>

#include "capture/capture.h"
#include "codec/error.h"
#include "proto/framing.h"
#include "transport/error.h"

namespace quenlaris::core::session_error {

struct SessionError {
    struct Transport {
        transport::TransportError error;
    };
    struct Codec {
        codec::CodecError error;
    };
    struct Capture {
        capture::CaptureError error;
    };
    struct Protocol {
        proto::framing::FramingError error;
    };
    // A viewer message that came before its phase; one of the fixed names "Hello",
    // "Authenticate", "StartSession", "SelectDisplay", "SetHostPrivacy", "SetDisplays", "Fs".
    struct OutOfOrder {
        std::string_view message;
    };
    std::variant<Transport, Codec, Capture, Protocol, OutOfOrder> kind;

    static SessionError transport(transport::TransportError e) { return {Transport{std::move(e)}}; }
    static SessionError codec(codec::CodecError e) { return {Codec{std::move(e)}}; }
    // GCC 12 reads the move of the capture error's variant as copying its unset alternatives
    // (-Wmaybe-uninitialized in release builds): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    static SessionError capture(capture::CaptureError e) { return {Capture{std::move(e)}}; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    static SessionError protocol(proto::framing::FramingError e) { return {Protocol{e}}; }
    static SessionError out_of_order(std::string_view message) { return {OutOfOrder{message}}; }
};

// "error de transporte: {}", "error de codificación: {}", "error de captura: {}",
// "error de protocolo: {}", "el visor mandó {} fuera de orden"
std::string to_string(const SessionError& error);

}  // namespace quenlaris::core::session_error
