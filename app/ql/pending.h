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

#if !QL_HAVE_QlViewerEvent
typedef struct QlSession QlSession;
typedef struct QlViewerEvent {
    uint32_t kind;
    const char *text;
    uint32_t code;
    uint32_t arg;
    uint32_t height;
    void *sample;
    float fps;
    float loss;
    uint32_t kbps;
    uint32_t rtt_us;
    uint32_t latency_ms;
    uint8_t has_latency;
    uint64_t frames_received;
    uint64_t slices_recovered;
    uint64_t retransmits;
    uint64_t done;
    uint64_t total;
} QlViewerEvent;
typedef void (*QlViewerCallback)(void *user_data, QlViewerEvent event);
enum {
    QL_VIEWER_CONNECTED = 0,
    QL_VIEWER_AUTH = 1,
    QL_VIEWER_STARTED = 2,
    QL_VIEWER_VIDEO_SIZE = 3,
    QL_VIEWER_FRAME = 4,
    QL_VIEWER_STATS = 5,
    QL_VIEWER_HOST_PRIVACY = 6,
    QL_VIEWER_DISCONNECTED = 11
};
enum {
    QL_AUTH_ACCEPTED = 0,
    QL_AUTH_PENDING_APPROVAL = 1,
    QL_AUTH_PASSWORD = 2,
    QL_AUTH_TOO_MANY_ATTEMPTS = 3,
    QL_AUTH_NO_METHOD = 4,
    QL_AUTH_BLOCKED = 5,
    QL_AUTH_DENIED = 6
};
#endif

#if !QL_HAVE_ql_rendezvous_start
bool ql_rendezvous_start(QlCore *core, void *user_data, QlHostCallback callback) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_rendezvous_reconnect
void ql_rendezvous_reconnect(QlCore *core) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_rendezvous_device_id
uint32_t ql_rendezvous_device_id(QlCore *core) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_rendezvous_server
char *ql_rendezvous_server(QlCore *core) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_rendezvous_set_server
bool ql_rendezvous_set_server(QlCore *core, const char *server) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_rendezvous_default_server
char *ql_rendezvous_default_server(void) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_rendezvous_extra_servers
char *ql_rendezvous_extra_servers(QlCore *core) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_rendezvous_set_extra_servers
bool ql_rendezvous_set_extra_servers(QlCore *core, const char *text) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_rendezvous_query_presence
bool ql_rendezvous_query_presence(QlCore *core, const uint32_t *ids, size_t count) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_rendezvous_is_online
int32_t ql_rendezvous_is_online(QlCore *core, uint32_t id) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_profile_apply
char *ql_profile_apply(QlCore *core, const char *text) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_profile_status
char *ql_profile_status(QlCore *core) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_account_status
char *ql_account_status(QlCore *core) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_account_login
char *ql_account_login(QlCore *core, const char *email, const char *password) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_account_change_password
char *ql_account_change_password(QlCore *core, const char *current, const char *next) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_account_logout
void ql_account_logout(QlCore *core) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_account_sync
char *ql_account_sync(QlCore *core, const char *entries) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_contacts_json
char *ql_contacts_json(QlCore *core) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_connect
QlSession *ql_session_connect(QlCore *core, const char *address, const char *host_key, const char *password,
                              uint32_t mode, uint32_t reserved, void *user_data,
                              QlViewerCallback callback) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_connect_by_id
QlSession *ql_session_connect_by_id(QlCore *core, uint32_t device_id, const char *password, uint32_t mode,
                                    void *user_data, QlViewerCallback callback) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_free
void ql_session_free(QlSession *session) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_peer_ip
char *ql_session_peer_ip(QlSession *session) noexcept QL_APP_WEAK;
#endif

#ifdef __cplusplus
}
#endif
