#include "proto/framing.h"


namespace quenlaris::proto::framing {

std::string describe(Fault fault) {
  switch (fault) {
    case Fault::UnexpectedEnd: return "fin inesperado de los datos";
    case Fault::MalformedVarint: return "varint mal formado";
    case Fault::InvalidBool: return "valor booleano no válido";
    case Fault::InvalidOptionalTag: return "marca de opcional no válida";
    case Fault::InvalidUtf8: return "texto UTF-8 no válido";
    case Fault::UnknownVariant: return "índice de variante desconocido";
  }
  return "fallo desconocido";
}

std::string to_string(const FramingError& error) {
  if (error.kind == FramingError::Kind::TooLarge) {
    return "mensaje de " + std::to_string(error.length) + " bytes, el máximo es " + std::to_string(kMaxBody);
  }
  return "error de serialización: " + describe(error.fault);
}

}  // namespace quenlaris::proto::framing
