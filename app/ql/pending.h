#pragma once
// The C functions the app calls that this tree's header may not declare yet. Each is declared
// here only when the header lacks it (the build checks the header and sets QL_HAVE_<name>), as a
// weak symbol, so the app links against a library that does not export it yet and asks
// `ql::available` before calling it.
#include <quenlaris.h>

#define QL_APP_WEAK __attribute__((weak))

#ifdef __cplusplus
extern "C" {
#endif

#if !QL_HAVE_ql_host_disconnect
/* Ends the session of the admitted viewer with this fingerprint (NULL: of every admitted viewer);
 * true when one was ended. */
QL_APP_WEAK bool ql_host_disconnect(QlCore *core, const char *fingerprint) noexcept;
#endif

#ifdef __cplusplus
}
#endif
