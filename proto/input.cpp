#include "proto/input.h"


namespace quenlaris::proto::input {

std::string to_string(KeyCode code) { return "KeyCode(" + std::to_string(code.usage) + ")"; }

}  // namespace quenlaris::proto::input
