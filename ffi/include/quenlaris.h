/*
 * Quenlaris core: the C interface.
 *
 * Conventions shared by every function:
 * - Returned texts (`char *`) are NUL-terminated UTF-8 owned by the caller; release each exactly
 *   once with ql_string_free (never free()). NULL means there is no value.
 * - Borrowed texts (ql_last_error, event texts) may be read, never kept or freed.
 * - Text arguments are read only during the call. NULL or bytes that are not valid UTF-8 count
 *   as absent; each function says what absence means.
 * - A failing call returns NULL, false or 0 and records its Spanish message in this thread's
 *   last-error slot (ql_last_error). A success never clears the slot.
 * - A NULL core records "el núcleo es nulo" and returns the failure value, except where a
 *   function documents a default.
 * - Every function is synchronous and may be called from any thread.
 */
#ifndef QUENLARIS_H
#define QUENLARIS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* No export lets an exception out: C++ callers may rely on it. */
#define QL_NOTHROW noexcept
extern "C" {
#else
#define QL_NOTHROW
#endif

/* The core object: configuration, identity, access policy, direct listener, approvals. */
typedef struct QlCore QlCore;

/* Quality presets of viewer sessions (uint32_t). */
enum { QL_QUALITY_SPEED = 0, QL_QUALITY_BALANCED = 1, QL_QUALITY_QUALITY = 2 };

/* Why a session ended: the code of QL_HOST_PEER_DISCONNECTED (uint32_t). */
enum {
    QL_DISCONNECT_USER_CLOSED = 0,
    QL_DISCONNECT_HOST_REVOKED = 1,
    QL_DISCONNECT_VERSION_MISMATCH = 2,
    QL_DISCONNECT_AUTH_FAILED = 3,
    QL_DISCONNECT_BUSY = 4,
    QL_DISCONNECT_INTERNAL = 5, /* also any failure of the host session */
    QL_DISCONNECT_IDLE_TIMEOUT = 6,
    QL_DISCONNECT_CONNECT_FAILED = 7,
    QL_DISCONNECT_NO_DISPLAY = 8
};

/* Host event kinds (uint32_t) with their text and code:
 * QL_HOST_LISTENING            text NULL, code the bound UDP port
 * QL_HOST_PEER_CONNECTED       "a.b.c.d:port" ("[v6]:port") of a direct attempt, before its handshakes
 * QL_HOST_PEER_AUTHENTICATED   the viewer's fingerprint
 * QL_HOST_PEER_DISCONNECTED    the viewer's fingerprint, code a QL_DISCONNECT_ value
 * QL_HOST_ERROR                the error text (direct connections only)
 * QL_HOST_RENDEZVOUS_*         reserved for connections by device ID
 * QL_HOST_APPROVAL_REQUESTED   "fingerprint\ncaller" (exactly one line feed), code the request id */
enum {
    QL_HOST_LISTENING = 0,
    QL_HOST_PEER_CONNECTED = 1,
    QL_HOST_PEER_AUTHENTICATED = 2,
    QL_HOST_PEER_DISCONNECTED = 3,
    QL_HOST_ERROR = 4,
    QL_HOST_RENDEZVOUS_CONNECTING = 5,
    QL_HOST_RENDEZVOUS_REGISTERED = 6,
    QL_HOST_RENDEZVOUS_DISCONNECTED = 7,
    QL_HOST_APPROVAL_REQUESTED = 8
};

/* One host event, 24 bytes, passed by value. Reserved fields are always 0. */
typedef struct QlHostEvent {
    uint32_t kind;      /* offset 0: a QL_HOST_ value */
    uint32_t reserved0; /* offset 4: always 0 */
    const char *text;   /* offset 8: borrowed for the call only, may be NULL */
    uint32_t code;      /* offset 16: see the kinds */
    uint32_t reserved1; /* offset 20: always 0 */
} QlHostEvent;

/* Receives host events.
 * Threads: QL_HOST_LISTENING arrives on the caller's thread inside ql_host_start, after the accept
 * loop started (so a first QL_HOST_PEER_CONNECTED may come before it, from a worker). All other
 * kinds come from the core's worker threads (named "quenlaris"), several at once for different
 * connections. For one direct connection the order is: PEER_CONNECTED, then either ERROR (the
 * attempt ends), or PEER_AUTHENTICATED, the session, ERROR on a session failure only, then
 * PEER_DISCONNECTED. The callback may call ql_ functions (ql_host_resolve_approval included), but
 * never ql_core_free. Events may still arrive after ql_host_stop, until the sessions have ended;
 * keep user_data alive until ql_core_free has returned. */
typedef void (*QlHostCallback)(void *user_data, QlHostEvent event);

#ifdef __cplusplus
#define QL_LAYOUT_CHECK(cond, msg) static_assert(cond, msg)
#else
#define QL_LAYOUT_CHECK(cond, msg) _Static_assert(cond, msg)
#endif
QL_LAYOUT_CHECK(sizeof(bool) == 1, "bool must be one byte");
QL_LAYOUT_CHECK(sizeof(QlHostEvent) == 24, "QlHostEvent is 24 bytes");
QL_LAYOUT_CHECK(offsetof(QlHostEvent, kind) == 0, "QlHostEvent.kind at 0");
QL_LAYOUT_CHECK(offsetof(QlHostEvent, reserved0) == 4, "QlHostEvent.reserved0 at 4");
QL_LAYOUT_CHECK(offsetof(QlHostEvent, text) == 8, "QlHostEvent.text at 8");
QL_LAYOUT_CHECK(offsetof(QlHostEvent, code) == 16, "QlHostEvent.code at 16");
QL_LAYOUT_CHECK(offsetof(QlHostEvent, reserved1) == 20, "QlHostEvent.reserved1 at 20");
#undef QL_LAYOUT_CHECK

/* ---- Errors and texts ---- */

/* This thread's last failure text (borrowed, valid until the next failure on this thread), or
 * NULL when this thread has recorded none. */
const char *ql_last_error(void) QL_NOTHROW;

/* Wipes and releases a text returned by a ql_ function. NULL is ignored. */
void ql_string_free(char *text) QL_NOTHROW;

/* ---- Core object ---- */

/* Creates the core on a configuration folder (absent: "$HOME/.quenlaris"); starts no task and
 * opens no socket. NULL with the last error on failure (for instance a corrupt settings file). */
QlCore *ql_core_new(const char *directory) QL_NOTHROW;

/* Stops the listener, ends every task of the core, joins its threads and frees it. No callback
 * runs after it returns. NULL is ignored. Never call it from inside a callback. */
void ql_core_free(QlCore *core) QL_NOTHROW;

/* This machine's public key: 52 base32 characters. */
char *ql_core_public_key(QlCore *core) QL_NOTHROW;
/* This machine's fingerprint: five groups of four characters joined by "-". */
char *ql_core_fingerprint(QlCore *core) QL_NOTHROW;
/* The device name shown to viewers. */
char *ql_core_device_name(QlCore *core) QL_NOTHROW;
/* The system text, "linux <version>". */
char *ql_core_os(QlCore *core) QL_NOTHROW;

/* Starts the log file: filter directives (absent: the default) and path (absent:
 * "$XDG_STATE_HOME/quenlaris/Quenlaris.log"). Returns the path in use, or NULL when no log file
 * could be opened. Needs no core; never touches the last error. */
char *ql_log_init_file(const char *filter, const char *path) QL_NOTHROW;

/* ---- Direct listener ---- */

/* Starts listening for direct viewers on UDP `port` (7777 for the app; when taken, any free port
 * with a warning in the log; 0: any free port). Returns the bound port, or 0 with the last error
 * ("el anfitrión ya está en marcha" when one runs). `callback` may be NULL; user_data is passed
 * back unchanged. */
uint16_t ql_host_start(QlCore *core, uint16_t port, void *user_data, QlHostCallback callback) QL_NOTHROW;

/* Stops the listener; running sessions end and still report QL_HOST_PEER_DISCONNECTED. Harmless
 * when stopped. A NULL core only records the error. */
void ql_host_stop(QlCore *core) QL_NOTHROW;

/* Answers the approval request `request_id` (the code of QL_HOST_APPROVAL_REQUESTED). An unknown
 * or already answered id does nothing and records nothing. A NULL core only records the error. */
void ql_host_resolve_approval(QlCore *core, uint32_t request_id, bool allow) QL_NOTHROW;

/* ---- Host settings and passwords ---- */

/* The current temporary session password. */
char *ql_host_session_password(QlCore *core) QL_NOTHROW;
/* Draws a new session password and returns it; on failure the old one stays in force. */
char *ql_host_rotate_session_password(QlCore *core) QL_NOTHROW;
/* Sets the unattended-access password (8 to 256 bytes); NULL clears it. A text that is not UTF-8
 * is refused. On any failure nothing changes. */
bool ql_host_set_unattended_password(QlCore *core, const char *password) QL_NOTHROW;
/* Whether an unattended-access password is stored. */
bool ql_host_has_unattended_password(QlCore *core) QL_NOTHROW;
/* Whether viewers without a password may ask the person at this machine. */
bool ql_host_allow_passwordless(QlCore *core) QL_NOTHROW;
/* Changes the flag; false when it could not be saved, and then nothing changed. */
bool ql_host_set_allow_passwordless(QlCore *core, bool allow) QL_NOTHROW;
/* Whether direct connections are enabled in the settings. NULL core: true. */
bool ql_host_direct_enabled(QlCore *core) QL_NOTHROW;
/* Changes the setting (saved at once, false and unchanged when that fails); starts or stops
 * nothing. */
bool ql_host_set_direct_enabled(QlCore *core, bool enabled) QL_NOTHROW;

/* Whether the settings lock still opens with the factory code. NULL core: true. */
bool ql_settings_password_is_default(QlCore *core) QL_NOTHROW;
/* Sets the settings-lock password; NULL removes it (the factory code opens again). A text that is
 * not UTF-8 is refused. On any failure nothing changes. */
bool ql_settings_set_password(QlCore *core, const char *password) QL_NOTHROW;
/* Whether the text opens the settings lock; an absent text gives false and records nothing. */
bool ql_settings_verify_password(QlCore *core, const char *password) QL_NOTHROW;

/* ---- Viewer preferences ---- */

/* Whether Control and Command are exchanged between unlike platforms. NULL core: true. */
bool ql_viewer_adapt_shortcuts(QlCore *core) QL_NOTHROW;
/* Changes it (saved at once; false and unchanged when that fails). */
bool ql_viewer_set_adapt_shortcuts(QlCore *core, bool adapt) QL_NOTHROW;
/* The default quality preset of new sessions (QL_QUALITY_). NULL core: QL_QUALITY_BALANCED. */
uint32_t ql_viewer_default_quality(QlCore *core) QL_NOTHROW;
/* Changes it: 0 speed, 2 quality, any other value balanced (saved at once; false and unchanged
 * when that fails). */
bool ql_viewer_set_default_quality(QlCore *core, uint32_t preset) QL_NOTHROW;

/* ---- Permissions (no core) ---- */

/* Whether input can be injected (XTest on $DISPLAY). False without a display. */
bool ql_permission_accessibility(void) QL_NOTHROW;
/* Whether the screens can be read for capture. False without a display. */
bool ql_permission_screen_recording(void) QL_NOTHROW;
/* Asks for screen capture access (X11 has no prompt: the same answer as above). */
bool ql_permission_request_screen_recording(void) QL_NOTHROW;

/* ---- Diagnostics ---- */

/* A plain-text report of this machine's state and the tail of the log, for support; holds no
 * secret. */
char *ql_diagnostics_report(QlCore *core) QL_NOTHROW;

/* ---- Direct addresses (no core) ---- */

/* This machine's LAN addresses, the likeliest first, as the compact JSON array
 * [{"interface":"…","address":"…"},…] ("[]" when there is none); a viewer on this network types
 * "address:port". NULL only when memory runs out. */
char *ql_local_addresses(void) QL_NOTHROW;

/* ---- Account server and address book ----
 * Each answers one JSON object, the account reply, compact with keys in byte order: the payload
 * plus "ok":true, or {"error":"<code>","mensaje":"<text to show>","ok":false}. Bad arguments travel
 * in the reply (code "peticion") and never touch ql_last_error. NULL core: NULL and "el núcleo es
 * nulo". The calls that reach the server block for the exchange (at most 20 s); call them off the
 * main thread. Only https addresses are used and no redirect is followed. */

/* Logs in with e-mail and password; the payload is the account status ("logged_in", "email",
 * "name", "must_change_password", "server", "other_server"). A missing text: "faltan datos". */
char *ql_account_login(QlCore *core, const char *email, const char *password) QL_NOTHROW;
/* Replaces the password (the temporary one included); the payload is the account status. */
char *ql_account_change_password(QlCore *core, const char *current, const char *replacement) QL_NOTHROW;
/* Ends the session on the server when it can and always deletes the local session and book copy. */
void ql_account_logout(QlCore *core) QL_NOTHROW;
/* The account status from the stored session, without network. */
char *ql_account_status(QlCore *core) QL_NOTHROW;
/* Syncs the address book: `book` is the app's whole list, a JSON array of {"destino","alias",
 * "grupo"?,"clave_publica"?}; the payload is {"changed","entries","version"}, the server's live
 * entries with all four keys. */
char *ql_account_sync(QlCore *core, const char *book) QL_NOTHROW;
/* The contacts of the settings as a compact JSON array of {"alias","device_id","public_key",
 * "last_address","notes"} ("[]" when empty). */
char *ql_contacts_json(QlCore *core) QL_NOTHROW;

/* ---- Provisioning profiles ----
 * Replies as the account calls above. */

/* {"ok":true} with none applied, else {"locked","name","ok","server"} of the profile in force. */
char *ql_profile_status(QlCore *core) QL_NOTHROW;
/* Applies the profile carried by a "quenlaris:" link (leading white space allowed) or, for any
 * other text, by the trailer of the file at that path. {"applied":true,"locked","name","ok",
 * "server"} after which rendezvous is stopped (start it again to use the new server), or
 * {"applied":false,"ok":true} when the same document is already in force. The profile is applied
 * without asking: the app confirms with the person first. */
char *ql_profile_apply(QlCore *core, const char *text) QL_NOTHROW;

#ifdef __cplusplus
}
#endif
#undef QL_NOTHROW

#endif /* QUENLARIS_H */
