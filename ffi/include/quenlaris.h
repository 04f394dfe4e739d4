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
 * QL_HOST_PEER_AUTHENTICATED   the viewer's fingerprint, once the viewer is admitted (password
 *                              accepted, trusted key or approval given); never while its approval
 *                              prompt is open, nor for a viewer that is refused
 * QL_HOST_PEER_DISCONNECTED    the viewer's fingerprint, code a QL_DISCONNECT_ value: the end of
 *                              every session whose handshake finished, admitted or not
 * QL_HOST_ERROR                the error text (direct connections only)
 * QL_HOST_RENDEZVOUS_CONNECTING    text NULL: registering with the rendezvous server
 * QL_HOST_RENDEZVOUS_REGISTERED    text NULL, code the device ID (already saved in the settings)
 * QL_HOST_RENDEZVOUS_DISCONNECTED  the reason, code the count of consecutive failed attempts
 *                                  (0 when a live connection was lost)
 * QL_HOST_APPROVAL_REQUESTED   "fingerprint\ncaller" (exactly one line feed), code the request id
 * QL_HOST_PEER_NAMED           "fingerprint\ncaller" as in APPROVAL_REQUESTED (the caller empty when
 *                              the viewer gave none): the name and ID the viewer's greeting
 *                              declared (unproven, like any name it gives), right before the
 *                              PEER_AUTHENTICATED of the same connection, however it was admitted
 * Kinds added later may come: ignore a kind you do not know. */
enum {
    QL_HOST_LISTENING = 0,
    QL_HOST_PEER_CONNECTED = 1,
    QL_HOST_PEER_AUTHENTICATED = 2,
    QL_HOST_PEER_DISCONNECTED = 3,
    QL_HOST_ERROR = 4,
    QL_HOST_RENDEZVOUS_CONNECTING = 5,
    QL_HOST_RENDEZVOUS_REGISTERED = 6,
    QL_HOST_RENDEZVOUS_DISCONNECTED = 7,
    QL_HOST_APPROVAL_REQUESTED = 8,
    QL_HOST_PEER_NAMED = 9
};

/* One host event, 24 bytes, passed by value. Reserved fields are always 0.
 * `connection` names one connection attempt, the same number on every event of that attempt:
 * PEER_CONNECTED, ERROR, APPROVAL_REQUESTED, PEER_NAMED, PEER_AUTHENTICATED and PEER_DISCONNECTED of
 * a direct attempt; APPROVAL_REQUESTED, PEER_NAMED, PEER_AUTHENTICATED and PEER_DISCONNECTED of a
 * session by ID. One viewer (one fingerprint) may have several attempts at once, or a new one
 * before the end of its last one is reported: match an attempt's end with its request or its row by this number. Never
 * 0 on those kinds, unique among the attempts of a core (it wraps after 2^32 - 1); 0 on the
 * others. Callers built before the field existed read it as reserved and lose nothing. */
typedef struct QlHostEvent {
    uint32_t kind;       /* offset 0: a QL_HOST_ value */
    uint32_t reserved0;  /* offset 4: always 0 */
    const char *text;    /* offset 8: borrowed for the call only, may be NULL */
    uint32_t code;       /* offset 16: see the kinds */
    uint32_t connection; /* offset 20: the attempt the event belongs to, 0 when none */
} QlHostEvent;

/* Receives host events.
 * Threads: QL_HOST_LISTENING arrives on the caller's thread inside ql_host_start, after the accept
 * loop started (so a first QL_HOST_PEER_CONNECTED may come before it, from a worker), and
 * QL_HOST_RENDEZVOUS_CONNECTING on the caller's thread inside ql_rendezvous_reconnect when that call
 * changes the status (and from the core's sleep watcher thread when the machine wakes from sleep,
 * which reconnects by itself while rendezvous runs). All other kinds come from the core's worker
 * threads (named "quenlaris"), several at once for different
 * connections. For one direct connection the order is: PEER_CONNECTED, then either ERROR (the
 * attempt ends), or, with the handshake done, APPROVAL_REQUESTED when the person is asked,
 * PEER_NAMED then PEER_AUTHENTICATED once admitted and the session, ERROR on a session failure
 * only, then PEER_DISCONNECTED (a caller that leaves or is refused gets neither PEER_NAMED nor
 * PEER_AUTHENTICATED; its PEER_DISCONNECTED also tells that its approval request, if any, is over). The callback may call ql_ functions (ql_host_resolve_approval included), but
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
QL_LAYOUT_CHECK(offsetof(QlHostEvent, connection) == 20, "QlHostEvent.connection at 20");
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

/* Closes the approval request `request_id` as unanswered (the prompt's own countdown ran out): it
 * is denied like a refusal, but the viewer is told that nobody answered (QL_DENIAL_NO_ANSWER)
 * rather than that the person refused. Unknown ids and a NULL core as ql_host_resolve_approval. */
void ql_host_approval_unanswered(QlCore *core, uint32_t request_id) QL_NOTHROW;

/* Ends every admitted session of the viewer whose key has `fingerprint` (the text of
 * QL_HOST_PEER_AUTHENTICATED); NULL ends every admitted session. Direct sessions and sessions by
 * ID alike. The viewer is told QL_DISCONNECT_HOST_REVOKED; each session still ends with
 * QL_HOST_PEER_DISCONNECTED, code QL_DISCONNECT_HOST_REVOKED. Returns true when at least one session
 * was ended; false (nothing recorded) when none matched. A NULL core only records the error. */
bool ql_host_disconnect(QlCore *core, const char *fingerprint) QL_NOTHROW;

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

/* ---- Rendezvous by device ID ---- */
/* None of these waits on the network: a server that cannot be resolved or reached shows as
 * QL_HOST_RENDEZVOUS_DISCONNECTED, never as a failed call. */

/* Starts keeping this machine registered under its device ID with the rendezvous server: the one
 * stored (ql_rendezvous_set_server), else $QUENLARIS_RENDEZVOUS, else ql_rendezvous_default_server;
 * and with each stored extra server. Status changes arrive on `callback` (kinds 5, 6 and 7) from
 * worker threads; the first is 6 or 7, never 5. A newly registered ID is saved in the settings
 * before its event. False with the last error when rendezvous already runs ("el rendezvous ya está
 * en marcha"), when no server is given (see ql_rendezvous_has_server) or its socket cannot be
 * opened. Keep user_data alive until ql_core_free returns. */
bool ql_rendezvous_start(QlCore *core, void *user_data, QlHostCallback callback) QL_NOTHROW;
/* The registered device ID, else the saved one; 0 when there is none or rendezvous is not running. */
uint32_t ql_rendezvous_device_id(QlCore *core) QL_NOTHROW;
/* Whether a machine is online on any rendezvous server: 1 online, 0 offline (a server answered
 * without it), -1 unknown (no answer yet, rendezvous not running, or an ID outside
 * 100000000..999999999; the last error is left untouched). Ask first with
 * ql_rendezvous_query_presence. */
int32_t ql_rendezvous_is_online(QlCore *core, uint32_t id) QL_NOTHROW;
/* Asks the servers which of `count` IDs (read during the call) are online, now and after every
 * registration; IDs outside the nine-digit range are dropped. True when at least one ID was kept
 * (also while rendezvous is not running); false for NULL, 0 or no valid ID, last error untouched. */
bool ql_rendezvous_query_presence(QlCore *core, const uint32_t *ids, size_t count) QL_NOTHROW;
/* Drops the rendezvous connections and registers anew at once (after a wake from sleep): kind 5
 * arrives on the caller's thread when the status changes. Nothing when rendezvous is not running. */
void ql_rendezvous_reconnect(QlCore *core) QL_NOTHROW;
/* Ends a back-off wait: the next registration attempt starts now. Nothing when not running. */
void ql_rendezvous_retry_now(QlCore *core) QL_NOTHROW;
/* The stored rendezvous server ("host:port", with its pin when given), or NULL when none is
 * stored (then the environment's or the built-in one is used). */
char *ql_rendezvous_server(QlCore *core) QL_NOTHROW;
/* The built-in rendezvous server ("host:9000"), NULL in a build without one (the usual case);
 * needs no core. */
char *ql_rendezvous_default_server(void) QL_NOTHROW;
/* Stores the rendezvous server (NULL or non-UTF-8: none; otherwise checked and kept lowercased with
 * its pin) and saves the settings, then stops rendezvous; call ql_rendezvous_start again to use
 * it. False with the last error when the text is not a server (nothing changes), when a
 * provisioning profile fixes another server, or when saving fails (the value then stays in memory
 * and rendezvous keeps running). */
bool ql_rendezvous_set_server(QlCore *core, const char *server) QL_NOTHROW;
/* The extra servers' states as compact JSON, one object per stored server in order:
 * [{"error":null|"…","estado":"registrado"|"conectando"|"sin_conexion","id":null|123456789,
 * "servidor":"host:port"},…] ("sin_conexion" everywhere while rendezvous is not running). */
char *ql_rendezvous_extra_servers(QlCore *core) QL_NOTHROW;
/* Stores the extra servers from the user's text (servers as host:port separated by blanks or
 * commas; NULL or non-UTF-8: none), saves, and starts or stops their registrations while
 * rendezvous runs. False with the last error when the text does not parse (nothing stored) or
 * saving fails. */
bool ql_rendezvous_set_extra_servers(QlCore *core, const char *servers) QL_NOTHROW;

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

/* ---- Viewer sessions ---- */

/* One outgoing remote session; created by ql_session_connect, ended and released by
 * ql_session_free. */
typedef struct QlSession QlSession;
/* One received video frame, ready to decode (see the ql_sample_ functions). */
typedef struct QlVideoSample QlVideoSample;

/* Session modes (the `mode` argument). */
enum { QL_MODE_CONTROL = 0, QL_MODE_VIEW = 1, QL_MODE_FILES = 2 };
/* May be OR'd into the `mode` of ql_session_connect and ql_session_connect_by_id: a host met for
 * the first time (direct: no `host_key` given; by ID: no key remembered for the ID) is shown to
 * the person before anything of the password leaves. After QL_VIEWER_CONNECTED the session sends
 * QL_VIEWER_CONFIRM_HOST and waits (at most the 90 s a host allows before authentication) for
 * ql_session_confirm_host. By ID, the first key is then remembered only once the person trusts
 * it. Without the flag a session goes straight on, as it always has. */
enum { QL_CONNECT_CONFIRM_NEW_HOST = 0x100 };
/* The host's answers to authentication: the code of QL_VIEWER_AUTH. */
enum { QL_AUTH_ACCEPTED = 0, QL_AUTH_PENDING_APPROVAL = 1, QL_AUTH_PASSWORD = 2, QL_AUTH_TOO_MANY_ATTEMPTS = 3,
       QL_AUTH_NO_METHOD = 4, QL_AUTH_BLOCKED = 5, QL_AUTH_DENIED = 6 };
/* Why the host answered QL_AUTH_DENIED: the arg of that QL_VIEWER_AUTH. UNKNOWN: the host did not
 * say (an older host); REFUSED: its person said no; NO_ANSWER: nobody answered in time;
 * NO_WAY_TO_ASK: there was nobody it could ask (only a password lets in). */
enum { QL_DENIAL_UNKNOWN = 0, QL_DENIAL_REFUSED = 1, QL_DENIAL_NO_ANSWER = 2, QL_DENIAL_NO_WAY_TO_ASK = 3 };
/* Viewer event kinds (uint32_t) with the fields each sets; every other field is 0 or NULL:
 * QL_VIEWER_CONNECTED      text "host name LF host system" (exactly one line feed), code displays
 * QL_VIEWER_AUTH           code a QL_AUTH_ value (PENDING_APPROVAL may come before the answer);
 *                          with DENIED, arg a QL_DENIAL_ value
 * QL_VIEWER_STARTED        nothing
 * QL_VIEWER_VIDEO_SIZE     code display, arg width, height; before the display's first FRAME and
 *                          again with every new stream format of that display
 * QL_VIEWER_FRAME          code display, sample
 * QL_VIEWER_STATS          fps, loss (0 to 1), kbps, rtt_us, latency_ms and has_latency,
 *                          frames_received, slices_recovered, retransmits (slices asked again);
 *                          arg the milliseconds since the host was last heard from (a frame or
 *                          a clock reply, both several times a second on a live link)
 * QL_VIEWER_HOST_PRIVACY   code: bit 0 the host's screens are blanked, bit 1 its input is blocked
 * QL_VIEWER_FILE_INCOMING  code transfer id, text file name, total size
 * QL_VIEWER_FILE_OUTGOING  code transfer id, text file name, total size
 * QL_VIEWER_FILE_PROGRESS  code transfer id, arg 1 sending / 0 receiving, done, total
 * QL_VIEWER_FILE_COMPLETE  code transfer id, text the local path or ""
 * QL_VIEWER_FILE_FAILED    code transfer id, text the reason; a failure on the host's side in
 *                          words when the host names its cause (file not found, no space, no
 *                          downloads folder, not allowed), else the host's code ("WriteFailed")
 * QL_VIEWER_FS_LISTING     code request id; arg 1 and the listing as compact JSON
 *                          {"path":…,"parent":…|null,"entries":[{"name":…,"is_dir":…,"size":…,
 *                          "modified":…},…]}, or arg 0 and the error text
 * QL_VIEWER_FS_DONE        code request id; arg 1 and "", or arg 0 and the error text
 * QL_VIEWER_DISCONNECTED   code a QL_DISCONNECT_ value; text NULL when the host ended the session
 *                          (INTERNAL then: the host ran into an error, its screen or its encoder),
 *                          else the reason (CONNECT_FAILED: the session never opened; INTERNAL:
 *                          this side failed). Always the last event, and only once.
 * QL_VIEWER_CONFIRM_HOST   text the host's key fingerprint; only with QL_CONNECT_CONFIRM_NEW_HOST,
 *                          right after CONNECTED: nothing goes on until ql_session_confirm_host. */
enum { QL_VIEWER_CONNECTED = 0, QL_VIEWER_AUTH = 1, QL_VIEWER_STARTED = 2, QL_VIEWER_VIDEO_SIZE = 3,
       QL_VIEWER_FRAME = 4, QL_VIEWER_STATS = 5, QL_VIEWER_HOST_PRIVACY = 6, QL_VIEWER_FILE_INCOMING = 7,
       QL_VIEWER_FILE_PROGRESS = 8, QL_VIEWER_FILE_COMPLETE = 9, QL_VIEWER_FILE_FAILED = 10,
       QL_VIEWER_DISCONNECTED = 11, QL_VIEWER_FS_LISTING = 12, QL_VIEWER_FS_DONE = 13,
       QL_VIEWER_FILE_OUTGOING = 14, QL_VIEWER_CONFIRM_HOST = 15 };
/* Codecs of a video sample. */
enum { QL_CODEC_H264 = 0, QL_CODEC_HEVC = 1 };

/* One viewer event: 104 bytes, alignment 8, passed by value (the layout needs 64-bit pointers).
 * Unused fields and reserved bytes are 0. */
typedef struct QlViewerEvent {
    uint32_t kind;            /*  0: a QL_VIEWER_ value */
    uint32_t reserved0;       /*  4: always 0 */
    const char *text;         /*  8: borrowed for the call only */
    uint32_t code;            /* 16 */
    uint32_t arg;             /* 20 */
    uint32_t height;          /* 24 */
    uint32_t reserved1;       /* 28: always 0 */
    QlVideoSample *sample;    /* 32: borrowed for the call only (ql_sample_retain to keep it) */
    float fps;                /* 40 */
    float loss;               /* 44 */
    uint32_t kbps;            /* 48 */
    uint32_t rtt_us;          /* 52 */
    uint32_t latency_ms;      /* 56 */
    uint8_t has_latency;      /* 60 */
    uint8_t reserved2[3];     /* 61: always 0 */
    uint64_t frames_received; /* 64 */
    uint64_t slices_recovered;/* 72 */
    uint64_t retransmits;     /* 80 */
    uint64_t done;            /* 88 */
    uint64_t total;           /* 96 */
} QlViewerEvent;

/* Receives a session's events.
 * Threads: callbacks run on the core's worker threads (named "quenlaris"), never on the caller's
 * thread. One session's callbacks never overlap and keep the session's order; different sessions
 * may call at once, so a user_data shared between sessions must allow that. `text` and `sample`
 * are valid only during the call. A callback must return promptly (the session's later events
 * wait for it; video frames are dropped meanwhile) and must not wait for a thread that may call
 * ql_session_free. ql_session_free may be called from inside a callback of that session: the
 * current callback finishes and no other follows. After ql_session_free returns, no callback of
 * that session runs. */
typedef void (*QlViewerCallback)(void *user_data, QlViewerEvent event);

#ifdef __cplusplus
#define QL_LAYOUT_CHECK(cond, msg) static_assert(cond, msg)
#define QL_ALIGNOF(type) alignof(type)
#else
#define QL_LAYOUT_CHECK(cond, msg) _Static_assert(cond, msg)
#define QL_ALIGNOF(type) _Alignof(type)
#endif
QL_LAYOUT_CHECK(sizeof(void *) == 8, "the viewer event layout needs 64-bit pointers");
QL_LAYOUT_CHECK(sizeof(float) == 4, "float must be 32 bits");
QL_LAYOUT_CHECK(sizeof(QlViewerEvent) == 104, "QlViewerEvent is 104 bytes");
QL_LAYOUT_CHECK(QL_ALIGNOF(QlViewerEvent) == 8, "QlViewerEvent is aligned on 8");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, kind) == 0, "QlViewerEvent.kind at 0");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, reserved0) == 4, "QlViewerEvent.reserved0 at 4");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, text) == 8, "QlViewerEvent.text at 8");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, code) == 16, "QlViewerEvent.code at 16");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, arg) == 20, "QlViewerEvent.arg at 20");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, height) == 24, "QlViewerEvent.height at 24");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, reserved1) == 28, "QlViewerEvent.reserved1 at 28");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, sample) == 32, "QlViewerEvent.sample at 32");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, fps) == 40, "QlViewerEvent.fps at 40");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, loss) == 44, "QlViewerEvent.loss at 44");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, kbps) == 48, "QlViewerEvent.kbps at 48");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, rtt_us) == 52, "QlViewerEvent.rtt_us at 52");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, latency_ms) == 56, "QlViewerEvent.latency_ms at 56");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, has_latency) == 60, "QlViewerEvent.has_latency at 60");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, reserved2) == 61, "QlViewerEvent.reserved2 at 61");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, frames_received) == 64, "QlViewerEvent.frames_received at 64");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, slices_recovered) == 72, "QlViewerEvent.slices_recovered at 72");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, retransmits) == 80, "QlViewerEvent.retransmits at 80");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, done) == 88, "QlViewerEvent.done at 88");
QL_LAYOUT_CHECK(offsetof(QlViewerEvent, total) == 96, "QlViewerEvent.total at 96");
#undef QL_LAYOUT_CHECK
#undef QL_ALIGNOF

/* Opens a direct session to `address` ("a.b.c.d[:port]", "[v6][:port]" or "name[:port]", port
 * 7777 by default; a name is resolved for at most 4 s, so this call can wait that long) and
 * returns its handle at once; the connection is made on the core's workers and reported by
 * events. `host_key`: the host's public key to insist on (absent or "": any key, which the
 * session then reports through ql_session_host_key); another key is refused right after the
 * host's second handshake message, before anything of the password leaves:
 * QL_VIEWER_DISCONNECTED with QL_DISCONNECT_CONNECT_FAILED, a text naming both fingerprints
 * ("… (conocida X, ofrecida Y) …") and ql_session_offered_host_key set to the key offered;
 * `password`: NULL for none, "" is an empty password; `mode`: a QL_MODE_ value, optionally with
 * QL_CONNECT_CONFIRM_NEW_HOST; `reserved`: pass 0. NULL with the last error for a NULL
 * core, an unusable address, a host key that does not parse ("la clave del anfitrión no es
 * válida"), an unknown mode ("el modo de sesión N no es válido") or a socket that cannot be
 * opened. A session that never opens reports exactly one QL_VIEWER_DISCONNECTED with
 * QL_DISCONNECT_CONNECT_FAILED. */
QlSession *ql_session_connect(QlCore *core, const char *address, const char *host_key, const char *password,
                              uint32_t mode, uint32_t reserved, void *user_data,
                              QlViewerCallback callback) QL_NOTHROW;
/* Opens a session to the machine with the nine-digit device `id` through the rendezvous servers
 * (the main one and the extra ones, in order of the ID's presence) and returns its handle at once.
 * NULL with the last error for a NULL core ("el núcleo es nulo"), an ID outside 100000000 to
 * 999999999 ("el ID no es un número de nueve dígitos válido"), rendezvous not started
 * ("el rendezvous no está en marcha", or the no-server text when none is given) or an unknown mode; `password` and `mode` as for
 * ql_session_connect. The server names the host's key: on the first contact it is remembered after
 * the encrypted session opens, and later a different key (or a remembered one that cannot be
 * read) refuses the connection. ql_session_peer_ip is "" until the pairing, then the host's public
 * address as the server saw it. A session that never opens reports exactly one
 * QL_VIEWER_DISCONNECTED with QL_DISCONNECT_CONNECT_FAILED and the reason's text (for example
 * that the machine is not connected to the server). Freeing the handle during the attempt ends it
 * without an event. */
QlSession *ql_session_connect_by_id(QlCore *core, uint32_t id, const char *password, uint32_t mode, void *user_data,
                                    QlViewerCallback callback) QL_NOTHROW;
/* The person's answer to QL_VIEWER_CONFIRM_HOST: true goes on to authenticate (with the password
 * given at connect) and, by ID, remembers the host's key; false ends the session without sending
 * anything, reported by QL_VIEWER_DISCONNECTED with QL_DISCONNECT_USER_CLOSED. Ignored when the
 * session is not waiting for it. False when the answer could not be queued (NULL, session ended,
 * 16 commands already waiting). */
bool ql_session_confirm_host(QlSession *session, bool trust) QL_NOTHROW;
/* Ends the session (the host sees this viewer leave; no event reports it), waits for a callback of
 * this session running on another thread, and frees the handle. NULL is ignored. */
void ql_session_free(QlSession *session) QL_NOTHROW;
/* The host's IP address (dotted IPv4 or RFC 5952 IPv6); "" when unknown. Never NULL. */
char *ql_session_peer_ip(QlSession *session) QL_NOTHROW;
/* The public key the host proved in the handshake; "" until the link is open. Never NULL. Keep it
 * and pass it as `host_key` next time to insist on the same host. */
char *ql_session_host_key(QlSession *session) QL_NOTHROW;
/* That key's fingerprint; "" until the link is open. Never NULL. */
char *ql_session_host_fingerprint(QlSession *session) QL_NOTHROW;

/* Input for the host, queued without waiting: a full queue or an ended session drops it. Pointer
 * positions are fractions of the display (0 to 1 from the top left); modifiers: shift 0x01,
 * control 0x02, option 0x04, command 0x08, caps lock 0x10; buttons 0 left, 1 right, 2 middle, 3
 * and 4 extra (others do nothing); keys are USB HID usages. `precise`: pixel deltas (trackpad)
 * rather than wheel steps. A text that is absent, not UTF-8 or too long for one message does
 * nothing. */
void ql_session_pointer_move(QlSession *session, uint8_t modifiers, float x, float y) QL_NOTHROW;
void ql_session_pointer_button(QlSession *session, uint8_t button, bool pressed, uint8_t modifiers, float x,
                               float y) QL_NOTHROW;
void ql_session_scroll(QlSession *session, bool precise, uint8_t modifiers, float x, float y, float dx,
                       float dy) QL_NOTHROW;
void ql_session_key(QlSession *session, uint16_t hid_usage, bool pressed, uint8_t modifiers) QL_NOTHROW;
void ql_session_text(QlSession *session, const char *text) QL_NOTHROW;
void ql_session_release_all(QlSession *session) QL_NOTHROW;

/* Commands, queued without waiting (at most 16 waiting): true when queued, false when the queue
 * is full, the session ended or an argument is refused. ql_session_select_display,
 * ql_session_set_displays, ql_session_set_host_privacy and ql_session_drop_files are refused
 * before QL_VIEWER_STARTED (false, last error "la sesión aún no ha empezado"): nothing is held
 * for later, so a host's privacy state is asked for, and answered, only in a started session;
 * ask again once started. */
bool ql_session_select_display(QlSession *session, uint8_t display) QL_NOTHROW;
/* NULL or 0 displays queue the empty list; more than 256 are refused. */
bool ql_session_set_displays(QlSession *session, const uint8_t *displays, size_t count) QL_NOTHROW;
bool ql_session_set_input_target(QlSession *session, uint8_t display) QL_NOTHROW;
bool ql_session_set_host_privacy(QlSession *session, bool blank_screen, bool block_input) QL_NOTHROW;
/* 0 speed, 2 quality, any other value balanced. */
bool ql_session_set_quality(QlSession *session, uint32_t preset) QL_NOTHROW;
bool ql_session_set_video_paused(QlSession *session, bool paused) QL_NOTHROW;
/* Asks the host for a key frame of every display the session streams: after a decode error, after
 * samples were dropped, or when a screen switches display. The host answers with a key frame even
 * on a still screen. True when queued, as for the other commands. */
bool ql_session_request_keyframe(QlSession *session) QL_NOTHROW;
/* File transfers: the transfer id (1, 2, … per session) named by the file events, or 0 when an
 * argument is absent or the command was not queued (its id is then used up). These and the
 * ql_session_fs_ requests below are refused before QL_VIEWER_STARTED (0 or false, last error "la
 * sesión aún no ha empezado", no id used up): nothing is held for later; ask again once started. */
uint32_t ql_session_send_file(QlSession *session, const char *path) QL_NOTHROW;
uint32_t ql_session_fs_download(QlSession *session, const char *remote_path, const char *local_folder) QL_NOTHROW;
uint32_t ql_session_fs_upload(QlSession *session, const char *local_path, const char *remote_folder) QL_NOTHROW;
/* The host's file system; answered by QL_VIEWER_FS_LISTING / QL_VIEWER_FS_DONE with the same
 * request id. An absent path (list) or parent (mkdir) means the host's home folder; any other
 * absent text queues nothing. */
bool ql_session_fs_list(QlSession *session, uint32_t request_id, const char *path) QL_NOTHROW;
bool ql_session_fs_mkdir(QlSession *session, uint32_t request_id, const char *parent, const char *name) QL_NOTHROW;
bool ql_session_fs_delete(QlSession *session, uint32_t request_id, const char *path) QL_NOTHROW;
bool ql_session_fs_rename(QlSession *session, uint32_t request_id, const char *path,
                          const char *new_name) QL_NOTHROW;
/* Local files dropped on the remote display at (x, y): `paths` one per line (LF or CRLF; blank
 * lines and surrounding white space ignored); x and y are clamped to 0..1, NaN as 0. False when no
 * path is left, before QL_VIEWER_STARTED (as above) or when the command was not queued. */
bool ql_session_drop_files(QlSession *session, const char *paths, float x, float y) QL_NOTHROW;

/* ---- Video samples ----
 * A sample is immutable and reference-counted (retain and release from any thread); a retained
 * sample stays valid after ql_session_free and ql_core_free. It is meant to be shown at once.
 * NULL arguments give 0, false or NULL. */
QlVideoSample *ql_sample_retain(QlVideoSample *sample) QL_NOTHROW; /* returns sample */
void ql_sample_release(QlVideoSample *sample) QL_NOTHROW;
/* QL_CODEC_ value. */
uint32_t ql_sample_codec(const QlVideoSample *sample) QL_NOTHROW;
/* The stream format's size. */
uint32_t ql_sample_width(const QlVideoSample *sample) QL_NOTHROW;
uint32_t ql_sample_height(const QlVideoSample *sample) QL_NOTHROW;
uint8_t ql_sample_display(const QlVideoSample *sample) QL_NOTHROW;
bool ql_sample_is_key(const QlVideoSample *sample) QL_NOTHROW;
/* Changes with every new stream format of the session: restart the decoder when it does. */
uint64_t ql_sample_format_id(const QlVideoSample *sample) QL_NOTHROW;
/* The parameter-set record (avcC or hvcC: libavcodec's extradata) and the access unit
 * (length-prefixed NAL units); each is followed by at least 64 zero bytes
 * (AV_INPUT_BUFFER_PADDING_SIZE), so both can go to libavcodec without a copy. */
const uint8_t *ql_sample_extradata(const QlVideoSample *sample, size_t *size) QL_NOTHROW;
const uint8_t *ql_sample_data(const QlVideoSample *sample, size_t *size) QL_NOTHROW;
/* The host's frame timestamp: microseconds of its session clock, 32 bits, wrapping. */
uint32_t ql_sample_host_timestamp(const QlVideoSample *sample) QL_NOTHROW;
/* When the frame entered the session's event queue: CLOCK_MONOTONIC, microseconds. */
uint64_t ql_sample_received_us(const QlVideoSample *sample) QL_NOTHROW;
/* The frame's latency estimate; false (and *latency_ms untouched) when the session has none. */
bool ql_sample_latency_ms(const QlVideoSample *sample, uint32_t *latency_ms) QL_NOTHROW;

/* ---- Trust: the rendezvous server given and the host keys remembered ----
 * A rendezvous server is written "host:port", optionally followed after white space by the 64
 * hexadecimal digits of its key fingerprint, as quenlaris-rendezvous prints it when it starts
 * (the same form in ql_rendezvous_set_server, $QUENLARIS_RENDEZVOUS and each extra server). With
 * that pin every connection to the server insists on its key; another key is refused, and the
 * status (QL_HOST_RENDEZVOUS_DISCONNECTED, the extra servers' "error") names both fingerprints. */

/* Whether a main rendezvous server is given (stored, $QUENLARIS_RENDEZVOUS or built in). Without
 * one ql_rendezvous_start and ql_session_connect_by_id fail with a text that says connecting by ID
 * needs a rendezvous server and how to give one; nothing is dialled. NULL core: false. */
bool ql_rendezvous_has_server(QlCore *core) QL_NOTHROW;
/* Forgets the host key remembered for device `id` (a readable or an unreadable entry; none is
 * fine) and saves: the next connection by that ID is a first contact again. False with the last
 * error for an ID outside the nine-digit range or a failed save. Meant for a person's explicit
 * decision, never to be called on their behalf. */
bool ql_known_host_forget(QlCore *core, uint32_t id) QL_NOTHROW;
/* Remembers `key` (a public-key text, as ql_session_offered_host_key gives) for device `id`,
 * replacing what was there, and saves. False with the last error for a bad ID, a key that does not
 * parse ("la clave del anfitrión no es válida") or a failed save. */
bool ql_known_host_replace(QlCore *core, uint32_t id, const char *key) QL_NOTHROW;
/* What ql_known_host_replace (a key given) or ql_known_host_forget (NULL key) would refuse, checked
 * with no core and nothing written: false with the same last error. */
bool ql_known_host_check(uint32_t id, const char *key) QL_NOTHROW;
/* What ql_rendezvous_set_server and ql_rendezvous_set_extra_servers would refuse as text, checked
 * with no core and nothing written: false with the same last error (a provisioning profile's lock
 * is the core's to check). */
bool ql_rendezvous_server_check(const char *server) QL_NOTHROW;
bool ql_rendezvous_extra_servers_check(const char *servers) QL_NOTHROW;
/* A session by ID that opened with a key remembered for the first time (no key was known for that
 * ID): true from before its first event on. False for other sessions and NULL. */
bool ql_session_first_contact(QlSession *session) QL_NOTHROW;
/* For a session by ID refused because the server named another key than the remembered one (or
 * the remembered entry was unreadable), or a direct one refused because the host proved another
 * key than `host_key`: that offered key's text, set before the disconnected event; "" otherwise. Never NULL. Pass it to ql_known_host_replace only after the person compared
 * its fingerprint and confirmed. */
char *ql_session_offered_host_key(QlSession *session) QL_NOTHROW;

#ifdef __cplusplus
}
#endif
#undef QL_NOTHROW

#endif /* QUENLARIS_H */
