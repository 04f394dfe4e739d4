#pragma once
// The session loops' view of the runtime's select helpers (Wake, Source).

#include "runtime/select.h"

namespace quenlaris::core::session_select {

using runtime::select::Clock;
using runtime::select::Source;
using runtime::select::Wake;

}  // namespace quenlaris::core::session_select
