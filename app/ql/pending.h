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

#if !QL_HAVE_ql_session_connect_by_id
QlSession *ql_session_connect_by_id(QlCore *core, uint32_t device_id, const char *password, uint32_t mode,
                                    void *user_data, QlViewerCallback callback) noexcept QL_APP_WEAK;
#endif

#ifdef __cplusplus
}
#endif
