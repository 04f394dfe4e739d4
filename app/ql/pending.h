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
typedef struct QlVideoSample QlVideoSample;
enum { QL_MODE_CONTROL = 0, QL_MODE_VIEW = 1, QL_MODE_FILES = 2 };
enum { QL_AUTH_ACCEPTED = 0, QL_AUTH_PENDING_APPROVAL = 1, QL_AUTH_PASSWORD = 2, QL_AUTH_TOO_MANY_ATTEMPTS = 3,
       QL_AUTH_NO_METHOD = 4, QL_AUTH_BLOCKED = 5, QL_AUTH_DENIED = 6 };
enum { QL_VIEWER_CONNECTED = 0, QL_VIEWER_AUTH = 1, QL_VIEWER_STARTED = 2, QL_VIEWER_VIDEO_SIZE = 3,
       QL_VIEWER_FRAME = 4, QL_VIEWER_STATS = 5, QL_VIEWER_HOST_PRIVACY = 6, QL_VIEWER_FILE_INCOMING = 7,
       QL_VIEWER_FILE_PROGRESS = 8, QL_VIEWER_FILE_COMPLETE = 9, QL_VIEWER_FILE_FAILED = 10,
       QL_VIEWER_DISCONNECTED = 11, QL_VIEWER_FS_LISTING = 12, QL_VIEWER_FS_DONE = 13,
       QL_VIEWER_FILE_OUTGOING = 14 };
enum { QL_CODEC_H264 = 0, QL_CODEC_HEVC = 1 };
// The interface's 104-byte layout, field for field.
typedef struct QlViewerEvent {
    uint32_t kind;
    uint32_t reserved0;
    const char *text;
    uint32_t code;
    uint32_t arg;
    uint32_t height;
    uint32_t reserved1;
    QlVideoSample *sample;
    float fps;
    float loss;
    uint32_t kbps;
    uint32_t rtt_us;
    uint32_t latency_ms;
    uint8_t has_latency;
    uint8_t reserved2[3];
    uint64_t frames_received;
    uint64_t slices_recovered;
    uint64_t retransmits;
    uint64_t done;
    uint64_t total;
} QlViewerEvent;
static_assert(sizeof(QlViewerEvent) == 104, "QlViewerEvent is 104 bytes");
typedef void (*QlViewerCallback)(void *user_data, QlViewerEvent event);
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

#if !QL_HAVE_ql_session_host_key
char *ql_session_host_key(QlSession *session) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_host_fingerprint
char *ql_session_host_fingerprint(QlSession *session) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_pointer_move
void ql_session_pointer_move(QlSession *session, uint8_t modifiers, float x, float y) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_pointer_button
void ql_session_pointer_button(QlSession *session, uint8_t button, bool pressed, uint8_t modifiers, float x, float y) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_scroll
void ql_session_scroll(QlSession *session, bool precise, uint8_t modifiers, float x, float y, float dx, float dy) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_key
void ql_session_key(QlSession *session, uint16_t hid_usage, bool pressed, uint8_t modifiers) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_text
void ql_session_text(QlSession *session, const char *text) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_release_all
void ql_session_release_all(QlSession *session) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_select_display
bool ql_session_select_display(QlSession *session, uint8_t display) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_set_displays
bool ql_session_set_displays(QlSession *session, const uint8_t *displays, size_t count) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_set_input_target
bool ql_session_set_input_target(QlSession *session, uint8_t display) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_set_host_privacy
bool ql_session_set_host_privacy(QlSession *session, bool blank_screen, bool block_input) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_set_quality
bool ql_session_set_quality(QlSession *session, uint32_t preset) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_set_video_paused
bool ql_session_set_video_paused(QlSession *session, bool paused) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_send_file
uint32_t ql_session_send_file(QlSession *session, const char *path) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_fs_download
uint32_t ql_session_fs_download(QlSession *session, const char *remote_path, const char *local_folder) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_fs_upload
uint32_t ql_session_fs_upload(QlSession *session, const char *local_path, const char *remote_folder) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_fs_list
bool ql_session_fs_list(QlSession *session, uint32_t request_id, const char *path) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_fs_mkdir
bool ql_session_fs_mkdir(QlSession *session, uint32_t request_id, const char *parent, const char *name) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_fs_delete
bool ql_session_fs_delete(QlSession *session, uint32_t request_id, const char *path) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_fs_rename
bool ql_session_fs_rename(QlSession *session, uint32_t request_id, const char *path, const char *new_name) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_drop_files
bool ql_session_drop_files(QlSession *session, const char *paths, float x, float y) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_retain
QlVideoSample *ql_sample_retain(QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_release
void ql_sample_release(QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_codec
uint32_t ql_sample_codec(const QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_width
uint32_t ql_sample_width(const QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_height
uint32_t ql_sample_height(const QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_display
uint8_t ql_sample_display(const QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_is_key
bool ql_sample_is_key(const QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_format_id
uint64_t ql_sample_format_id(const QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_extradata
const uint8_t *ql_sample_extradata(const QlVideoSample *sample, size_t *size) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_data
const uint8_t *ql_sample_data(const QlVideoSample *sample, size_t *size) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_host_timestamp
uint32_t ql_sample_host_timestamp(const QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_received_us
uint64_t ql_sample_received_us(const QlVideoSample *sample) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_sample_latency_ms
bool ql_sample_latency_ms(const QlVideoSample *sample, uint32_t *latency_ms) noexcept QL_APP_WEAK;
#endif
#if !QL_HAVE_ql_session_request_keyframe
bool ql_session_request_keyframe(QlSession *session) noexcept QL_APP_WEAK;
#endif

#ifdef __cplusplus
}
#endif
