#include "codec/error.h"

namespace quenlaris::codec {

std::string codec_name(VideoCodec codec) {
    switch (codec) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::H265: return "H265";
    case VideoCodec::Av1: return "Av1";
    }
    return "Av1";
}

std::string to_string(const CodecError& error) {
    auto code = [](int status) { return "AVERROR " + std::to_string(status); };
    struct Visitor {
        decltype(code)& c;
        std::string operator()(const CodecError::CreateSession& e) const { return "no se pudo crear el codificador (" + c(e.status) + ")"; }
        std::string operator()(const CodecError::Property& e) const { return "el codificador rechazó la propiedad " + e.name + ": " + c(e.status); }
        std::string operator()(const CodecError::Encode& e) const { return "fallo al codificar el fotograma (" + c(e.status) + ")"; }
        std::string operator()(const CodecError::Decode& e) const { return "fallo al decodificar el fotograma (" + c(e.status) + ")"; }
        std::string operator()(const CodecError::FormatDescription& e) const { return "no se pudo construir la descripción de formato (" + c(e.status) + ")"; }
        std::string operator()(const CodecError::BlockBuffer& e) const { return "no se pudo reservar el bloque de datos (" + c(e.status) + ")"; }
        std::string operator()(const CodecError::SampleBuffer& e) const { return "no se pudo construir el sample buffer (" + c(e.status) + ")"; }
        std::string operator()(const CodecError::MissingParameterSets&) const { return "faltan los parámetros del decodificador (avcC/hvcC)"; }
        std::string operator()(const CodecError::EmptyFrame&) const { return "el fotograma llegó vacío"; }
        std::string operator()(const CodecError::NoHardwareEncoder& e) const { return "no hay codificador por hardware para " + codec_name(e.codec) + " en esta máquina"; }
        std::string operator()(const CodecError::InvalidDimensions& e) const { return "dimensiones inválidas: " + std::to_string(e.width) + "x" + std::to_string(e.height); }
        std::string operator()(const CodecError::Unsupported&) const { return "la codificación no está implementada en esta plataforma"; }
        std::string operator()(const CodecError::System& e) const { return "el codificador del sistema falló: " + e.text; }
    };
    return std::visit(Visitor{code}, error.kind);
}

}  // namespace quenlaris::codec
