/* Sessions by device ID through the C interface: a hosting core and a viewing core, both
 * registered with the real server program on loopback, the host on the synthetic capture. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "groups.h"
#include "harness.h"
#include "session_host.h"
#include "session_rec.h"

#ifndef QL_CLI
#error "QL_CLI must name quenlaris-cli"
#endif
#ifndef QL_RENDEZVOUS_SERVER
#error "QL_RENDEZVOUS_SERVER must name quenlaris-rendezvous"
#endif

enum { WAIT = 30000 };

/* The server program with a relay on loopback; `script` and `value` (each may be NULL) are one
 * more option. Its port, 0 when it did not start. */
static int server_start(HChild *child, const char *script, const char *value, const char *state) {
    char line[256];
    char *argv[16];
    int n = 0;
    argv[n++] = (char *)"/bin/sh";
    argv[n++] = (char *)"-c";
    argv[n++] = (char *)"exec \"$0\" \"$@\" 2>&1";
    argv[n++] = (char *)QL_RENDEZVOUS_SERVER;
    argv[n++] = (char *)"--listen";
    argv[n++] = (char *)"127.0.0.1:0";
    argv[n++] = (char *)"--relay";
    argv[n++] = (char *)"127.0.0.1:0";
    argv[n++] = (char *)"--state";
    argv[n++] = (char *)state;
    if (script != NULL) argv[n++] = (char *)script;
    if (value != NULL) argv[n++] = (char *)value;
    argv[n] = NULL;
    if (!h_child_start(child, argv)) return 0;
    if (!h_child_line(child, "rendezvous=127.0.0.1:", line, sizeof line, WAIT)) return 0;
    return atoi(line + strlen("rendezvous=127.0.0.1:"));
}

static void point_at(int port) {
    char server[64];
    snprintf(server, sizeof server, "127.0.0.1:%d", port);
    setenv("QUENLARIS_RENDEZVOUS", server, 1);
}

/* Starts rendezvous on `core` and waits for its ID; 0 when none came. */
static uint32_t registered(QlCore *core, HEvents *events) {
    int i;
    if (!ql_rendezvous_start(core, events, h_events_callback)) return 0;
    i = h_events_wait(events, 0, QL_HOST_RENDEZVOUS_REGISTERED, WAIT);
    return i < 0 ? 0 : h_events_get(events, i).code;
}

static char *peer_ip(QlSession *s) {
    static char copy[64];
    char *text = ql_session_peer_ip(s);
    snprintf(copy, sizeof copy, "%s", text ? text : "(null)");
    ql_string_free(text);
    return copy;
}

/* A session by ID to `id` that reaches STARTED and a decoded frame. */
static bool session_runs(VRec *rec) {
    int i = v_wait(rec, 0, QL_VIEWER_CONNECTED, WAIT);
    if (i < 0) return false;
    i = v_wait(rec, i, QL_VIEWER_AUTH, WAIT);
    if (i < 0 || v_get(rec, i).raw.code != QL_AUTH_ACCEPTED) return false;
    return v_wait(rec, i, QL_VIEWER_STARTED, WAIT) > i && v_wait(rec, 0, QL_VIEWER_VIDEO_SIZE, WAIT) >= 0 &&
           v_wait_decoded(rec, 0, false, WAIT) >= 0;
}

static void argument_checks(void) {
    QlCore *core = new_core();
    REQUIRE(core != NULL);
    CHECK(ql_session_connect_by_id(NULL, 123456789, NULL, QL_MODE_CONTROL, NULL, v_callback) == NULL);
    CHECK_STR(ql_last_error(), "el núcleo es nulo");
    CHECK(ql_session_connect_by_id(core, 99999999, NULL, QL_MODE_CONTROL, NULL, v_callback) == NULL);
    CHECK_STR(ql_last_error(), "el ID no es un número de nueve dígitos válido");
    CHECK(ql_session_connect_by_id(core, 1000000000, NULL, QL_MODE_CONTROL, NULL, v_callback) == NULL);
    CHECK_STR(ql_last_error(), "el ID no es un número de nueve dígitos válido");
    /* 100000000 is a valid ID: what refuses it here is rendezvous not running (a server is given;
     * without one the text says a server is needed). */
    setenv("QUENLARIS_RENDEZVOUS", "127.0.0.1:9", 1);
    CHECK(ql_session_connect_by_id(core, 100000000, NULL, QL_MODE_CONTROL, NULL, v_callback) == NULL);
    CHECK_STR(ql_last_error(), "el rendezvous no está en marcha");
    ql_core_free(core);
}

/* The server program with one test option, a hosting core and a viewing core, both registered
 * with it. */
typedef struct Pair {
    HChild server;
    int port;
    Host host;
    uint32_t host_id;
    char viewer_dir[600];
    QlCore *viewer;
    HEvents *viewer_events;
} Pair;

static bool pair_start(Pair *p, const char *script, const char *value) {
    char state[700];
    memset(p, 0, sizeof *p);
    setenv("QUENLARIS_OUTBOUND_PROBE", "127.0.0.1:80", 1);
    h_temp_dir(state, sizeof state);
    strcat(state, "/bindings.json");
    p->port = server_start(&p->server, script, value, state);
    if (p->port <= 0) return false;
    point_at(p->port);
    if (!host_start(&p->host)) return false;
    p->host_id = registered(p->host.core, p->host.events);
    h_temp_dir(p->viewer_dir, sizeof p->viewer_dir);
    p->viewer = ql_core_new(p->viewer_dir);
    p->viewer_events = h_events_new();
    return p->host_id != 0 && p->viewer != NULL && registered(p->viewer, p->viewer_events) != 0;
}

static void pair_end(Pair *p) {
    ql_core_free(p->viewer);
    h_events_free(p->viewer_events);
    host_end(&p->host);
    h_child_signal(&p->server, SIGTERM);
    CHECK(h_child_wait(&p->server, WAIT) == 0);
}

void group_connect_by_id(void) {
    char path[800], expected[256], *settings;
    Pair pair;
    Host host;
    QlCore *viewer;
    QlSession *s;
    VRec *rec;
    uint32_t host_id;
    int i, port, disconnected;

    argument_checks();
    /* Every client's server-reflexive address as a NAT would show it: distinct from loopback. */
    REQUIRE(pair_start(&pair, "--script-reflexive", "192.0.2.7:40000"));
    host = pair.host;
    host_id = pair.host_id;
    viewer = pair.viewer;
    port = pair.port;

    /* An ID nobody registered: the server's answer, as the connect-failure event. */
    rec = v_rec_new();
    s = ql_session_connect_by_id(viewer, host_id == 999999998u ? 999999997u : 999999998u, NULL, QL_MODE_CONTROL, rec,
                                 v_callback);
    REQUIRE(s != NULL);
    disconnected = v_wait(rec, 0, QL_VIEWER_DISCONNECTED, WAIT);
    REQUIRE(disconnected >= 0);
    CHECK(v_get(rec, disconnected).raw.code == QL_DISCONNECT_CONNECT_FAILED);
    CHECK_STR(v_get(rec, disconnected).text,
              "Se llegó al servidor de encuentro, pero ese equipo no figura conectado. Comprueba que tiene Quenlaris "
              "abierto y con conexión.");
    CHECK(v_count(rec) == 1);
    ql_session_free(s);
    v_rec_free(rec);

    /* The host by its ID: the whole session, and its public address as the server saw it. */
    rec = v_rec_new();
    s = ql_session_connect_by_id(viewer, host_id, host.password, QL_MODE_CONTROL, rec, v_callback);
    REQUIRE(s != NULL);
    CHECK_STR(peer_ip(s), "");
    CHECK(session_runs(rec));
    CHECK_STR(peer_ip(s), "192.0.2.7");
    i = h_events_wait(host.events, 0, QL_HOST_PEER_AUTHENTICATED, WAIT);
    CHECK(i >= 0);
    ql_session_free(s);
    v_rec_free(rec);
    {
        /* A session by ID is an attempt of its own, named on its events like a direct one. */
        int gone = h_events_wait(host.events, i < 0 ? 0 : i, QL_HOST_PEER_DISCONNECTED, WAIT);
        CHECK(gone > i);
        if (i >= 0 && gone > i) {
            CHECK(h_events_get(host.events, i).connection != 0);
            CHECK(h_events_get(host.events, gone).connection == h_events_get(host.events, i).connection);
        }
    }
    CHECK(h_events_count_kind(host.events, QL_HOST_PEER_CONNECTED, NULL) == 0);
    CHECK(h_events_count_kind(host.events, QL_HOST_ERROR, NULL) == 0);
    /* The first contact's key, remembered under the host's ID. */
    snprintf(path, sizeof path, "%s/settings.json", pair.viewer_dir);
    settings = h_read_file(path);
    snprintf(expected, sizeof expected, "\"%u\": \"%s\"", host_id, host.key);
    CHECK_CONTAINS(settings, expected);
    free(settings);

    /* Rendezvous stopped on the host (a server change stops it): its incoming loop ends, the
     * session by ID already running goes on and reports its end. */
    rec = v_rec_new();
    s = ql_session_connect_by_id(viewer, host_id, host.password, QL_MODE_CONTROL, rec, v_callback);
    REQUIRE(s != NULL);
    CHECK(session_runs(rec));
    i = h_events_count(host.events);
    {
        char server_text[64];
        snprintf(server_text, sizeof server_text, "127.0.0.1:%d", port);
        CHECK(ql_rendezvous_set_server(host.core, server_text));
    }
    CHECK(v_wait_decoded(rec, v_count(rec), false, WAIT) >= 0);
    CHECK(v_count_kind(rec, QL_VIEWER_DISCONNECTED) == 0);
    ql_session_free(s);
    v_rec_free(rec);
    CHECK(h_events_wait(host.events, i, QL_HOST_PEER_DISCONNECTED, WAIT) >= i);

    pair_end(&pair);
}

/* With every candidate unreachable, the session starts through the relay at the product's
 * windows (3 s of punching, then the bind). */
void group_connect_by_id_relay(void) {
    Pair pair;
    QlSession *s;
    VRec *rec;

    REQUIRE(pair_start(&pair, "--script-unreachable-candidates", NULL));
    rec = v_rec_new();
    s = ql_session_connect_by_id(pair.viewer, pair.host_id, pair.host.password, QL_MODE_CONTROL, rec, v_callback);
    REQUIRE(s != NULL);
    CHECK(session_runs(rec));
    CHECK_STR(peer_ip(s), "192.0.2.1");
    /* The person at the host ends it: the viewer hears the host revoked it. */
    {
        char *fp = ql_core_fingerprint(pair.viewer);
        int from = h_events_count(pair.host.events), gone, ended;
        REQUIRE(fp != NULL);
        CHECK(ql_host_disconnect(pair.host.core, fp));
        ended = v_wait(rec, 0, QL_VIEWER_DISCONNECTED, WAIT);
        REQUIRE(ended >= 0);
        CHECK(v_get(rec, ended).raw.code == QL_DISCONNECT_HOST_REVOKED);
        gone = h_events_wait_text(pair.host.events, from, QL_HOST_PEER_DISCONNECTED, fp, WAIT);
        REQUIRE(gone >= 0);
        CHECK(h_events_get(pair.host.events, gone).code == QL_DISCONNECT_HOST_REVOKED);
        CHECK(!ql_host_disconnect(pair.host.core, fp));
        ql_string_free(fp);
    }
    ql_session_free(s);
    v_rec_free(rec);
    pair_end(&pair);
}

/* Whether the viewer's settings hold a key under `id`. */
static bool key_remembered(const Pair *p, uint32_t id) {
    char path[800], entry[32];
    char *settings;
    bool found;
    snprintf(path, sizeof path, "%s/settings.json", p->viewer_dir);
    snprintf(entry, sizeof entry, "\"%u\":", id);
    settings = h_read_file(path);
    found = settings != NULL && strstr(settings, entry) != NULL;
    free(settings);
    return found;
}

/* ql_session_free during an attempt by ID ends it: no event afterwards, no key remembered, and the
 * next attempt through the same core still gets in. The candidates are black-holed so the attempt
 * is still punching (3 s) when it is freed. */
void group_connect_by_id_free(void) {
    Pair pair;
    QlSession *s;
    VRec *in_window, *at_once, *rec;

    REQUIRE(pair_start(&pair, "--script-unreachable-candidates", NULL));

    /* Freed during the direct window. */
    in_window = v_rec_new();
    s = ql_session_connect_by_id(pair.viewer, pair.host_id, pair.host.password, QL_MODE_CONTROL, in_window,
                                 v_callback);
    REQUIRE(s != NULL);
    h_sleep_ms(1000);
    ql_session_free(s);

    /* Freed at once, before its pairing can have come: a late pairing must not serve the next. */
    at_once = v_rec_new();
    s = ql_session_connect_by_id(pair.viewer, pair.host_id, pair.host.password, QL_MODE_CONTROL, at_once,
                                 v_callback);
    REQUIRE(s != NULL);
    ql_session_free(s);

    /* Longer than the window, the relay's bind and the handshakes would have taken. */
    h_sleep_ms(7000);
    CHECK(v_count(in_window) == 0);
    CHECK(v_count(at_once) == 0);
    CHECK(!key_remembered(&pair, pair.host_id));
    CHECK(h_events_count_kind(pair.host.events, QL_HOST_PEER_AUTHENTICATED, NULL) == 0);

    /* The same core connects afterwards: the attempt's lock was released. */
    rec = v_rec_new();
    s = ql_session_connect_by_id(pair.viewer, pair.host_id, pair.host.password, QL_MODE_CONTROL, rec, v_callback);
    REQUIRE(s != NULL);
    CHECK(session_runs(rec));
    ql_session_free(s);
    CHECK(key_remembered(&pair, pair.host_id));
    CHECK(v_count(in_window) == 0);
    CHECK(v_count(at_once) == 0);
    v_rec_free(rec);
    v_rec_free(in_window);
    v_rec_free(at_once);
    pair_end(&pair);
}

/* One session by ID to the pair's host: whether it ran (else its refusal text into `refusal`),
 * and whether it was a first contact. `offered` (128 bytes) gets ql_session_offered_host_key. */
static bool by_id_once(Pair *p, bool *first, char *refusal, size_t size, char *offered) {
    VRec *rec = v_rec_new();
    QlSession *s = ql_session_connect_by_id(p->viewer, p->host_id, p->host.password, QL_MODE_CONTROL, rec, v_callback);
    bool ran = false;
    int ended;
    char *key;
    refusal[0] = '\0';
    if (s != NULL) {
        /* Whichever comes first: the host's greeting or the refusal. */
        int64_t until = h_now_ms() + WAIT;
        ended = -1;
        while (h_now_ms() < until && v_wait(rec, 0, QL_VIEWER_CONNECTED, 50) < 0) {
            ended = v_wait(rec, 0, QL_VIEWER_DISCONNECTED, 50);
            if (ended >= 0) break;
        }
        if (ended >= 0) snprintf(refusal, size, "%s", v_get(rec, ended).text);
        else ran = session_runs(rec);
        *first = ql_session_first_contact(s);
        key = ql_session_offered_host_key(s);
        snprintf(offered, 128, "%s", key ? key : "(null)");
        ql_string_free(key);
        ql_session_free(s);
    }
    v_rec_free(rec);
    return ran;
}

/* One session by ID that asks about a new host: whether it was asked (and answered with `trust`)
 * before anything was sent, and whether it went on to start. */
static void by_id_asking(Pair *p, bool trust, bool *asked, bool *started) {
    VRec *rec = v_rec_new();
    QlSession *s = ql_session_connect_by_id(p->viewer, p->host_id, p->host.password,
                                            QL_MODE_CONTROL | QL_CONNECT_CONFIRM_NEW_HOST, rec, v_callback);
    int connected, ask = -1, auth = -1;
    int64_t until = h_now_ms() + WAIT;
    *asked = *started = false;
    if (s == NULL) {
        v_rec_free(rec);
        return;
    }
    connected = v_wait(rec, 0, QL_VIEWER_CONNECTED, WAIT);
    /* Whichever follows the greeting: the question or the host's answer to the password. */
    while (connected >= 0 && h_now_ms() < until && ask < 0 && auth < 0) {
        ask = v_wait(rec, connected, QL_VIEWER_CONFIRM_HOST, 50);
        if (ask < 0) auth = v_wait(rec, connected, QL_VIEWER_AUTH, 50);
    }
    if (ask >= 0) {
        *asked = true;
        CHECK(v_count_kind(rec, QL_VIEWER_AUTH) == 0);
        CHECK(ql_session_confirm_host(s, trust));
        if (!trust) CHECK(v_wait(rec, ask, QL_VIEWER_DISCONNECTED, WAIT) == ask + 1);
    }
    if (auth >= 0 || (ask >= 0 && trust)) *started = v_wait(rec, connected, QL_VIEWER_STARTED, WAIT) >= 0;
    ql_session_free(s);
    v_rec_free(rec);
}

/* `quenlaris-cli connect ID` without a terminal (a session of its own), the password on standard
 * input and `extra` options: its exit status (-1 when it did not end normally), with its first
 * output line starting with `want` in `line` (empty when none came). */
static int cli_by_id(Pair *p, const char *password, const char *extra1, const char *extra2, const char *want,
                     char *line, size_t size) {
    char id_text[16];
    char *argv[16];
    int n = 0, status;
    HChild cli;
    snprintf(id_text, sizeof id_text, "%u", p->host_id);
    argv[n++] = (char *)"/usr/bin/setsid";
    argv[n++] = (char *)"-w";
    argv[n++] = (char *)"/bin/sh";
    argv[n++] = (char *)"-c";
    argv[n++] = (char *)"exec \"$0\" \"$@\" 2>&1";
    argv[n++] = (char *)QL_CLI;
    argv[n++] = (char *)"--config";
    argv[n++] = p->viewer_dir;
    argv[n++] = (char *)"connect";
    argv[n++] = id_text;
    argv[n++] = (char *)"--password-stdin";
    argv[n++] = (char *)"--seconds";
    argv[n++] = (char *)"1";
    if (extra1 != NULL) argv[n++] = (char *)extra1;
    if (extra2 != NULL) argv[n++] = (char *)extra2;
    argv[n] = NULL;
    line[0] = '\0';
    if (!h_child_start(&cli, argv)) return -1;
    h_child_write(&cli, password);
    h_child_write(&cli, "\n");
    if (!h_child_line(&cli, want, line, size, WAIT)) line[0] = '\0';
    status = h_child_wait(&cli, WAIT);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The command line by ID with nobody to ask: a remembered host and a --key that matches go in; a
 * first contact is refused before the password leaves, as is a key that is not --key; a script
 * may accept new hosts outright. */
static void cli_without_terminal(Pair *p, const char *other_key) {
    char line[1024];
    int from;
    QlCore *core;

    CHECK(cli_by_id(p, p->host.password, NULL, NULL, "sesión cerrada", line, sizeof line) == 0);
    CHECK(line[0] != '\0');

    core = ql_core_new(p->viewer_dir);
    REQUIRE(core != NULL);
    CHECK(ql_known_host_forget(core, p->host_id));
    ql_core_free(core);
    /* A wrong password: had it been sent, the host would end the attempt as failed authentication. */
    from = h_events_count(p->host.events);
    CHECK(cli_by_id(p, "no-es-la-buena", NULL, NULL, "quenlaris-cli: no se conectó: ", line, sizeof line) == 1);
    CHECK_CONTAINS(line, "primera conexión");
    CHECK_CONTAINS(line, "--key");
    CHECK_CONTAINS(line, "--accept-new-host");
    CHECK(!key_remembered(p, p->host_id));
    {
        int ended = h_events_wait(p->host.events, from, QL_HOST_PEER_DISCONNECTED, WAIT);
        CHECK(ended >= 0);
        if (ended >= 0) CHECK(h_events_get(p->host.events, ended).code != QL_DISCONNECT_AUTH_FAILED);
        CHECK(h_events_wait(p->host.events, from, QL_HOST_PEER_AUTHENTICATED, 0) < 0);
    }

    CHECK(cli_by_id(p, p->host.password, "--key", other_key, "quenlaris-cli: no se conectó: ", line,
                    sizeof line) == 1);
    CHECK_CONTAINS(line, "no es la que diste con --key");
    CHECK(!key_remembered(p, p->host_id));
    CHECK(cli_by_id(p, p->host.password, "--key", p->host.key, "sesión cerrada", line, sizeof line) == 0);
    CHECK(key_remembered(p, p->host_id));
    /* Remembered, and --key names another: not used. */
    CHECK(cli_by_id(p, p->host.password, "--key", other_key, "quenlaris-cli: se cerró la sesión: ", line,
                    sizeof line) == 1);
    CHECK_CONTAINS(line, "no es la que diste con --key");

    core = ql_core_new(p->viewer_dir);
    REQUIRE(core != NULL);
    CHECK(ql_known_host_forget(core, p->host_id));
    ql_core_free(core);
    CHECK(cli_by_id(p, p->host.password, "--accept-new-host", NULL, "sesión cerrada", line, sizeof line) == 0);
    CHECK(key_remembered(p, p->host_id));
}

/* The remembered host key: a first contact shown as such, a changed identity refused with both
 * fingerprints until the person replaces or forgets the key (from C and from the command line,
 * an unreadable entry included). */
void group_known_hosts(void) {
    char refusal[512], offered[128], wanted[300], path[800], *host_fp, *own_key, *own_fp, *settings, *none;
    Pair pair;
    bool first = false;
    HChild cli;
    int status;

    CHECK(!ql_known_host_forget(NULL, 123456789));
    CHECK_STR(ql_last_error(), "el núcleo es nulo");
    none = ql_session_offered_host_key(NULL);
    CHECK_STR(none, "");
    ql_string_free(none);
    CHECK(!ql_session_first_contact(NULL));

    REQUIRE(pair_start(&pair, NULL, NULL));
    host_fp = ql_core_fingerprint(pair.host.core);
    own_key = ql_core_public_key(pair.viewer);
    own_fp = ql_core_fingerprint(pair.viewer);

    CHECK(!ql_known_host_replace(pair.viewer, 5, own_key));
    CHECK_STR(ql_last_error(), "el ID no es un número de nueve dígitos válido");
    CHECK(!ql_known_host_replace(pair.viewer, pair.host_id, "no-es-una-clave"));
    CHECK_STR(ql_last_error(), "la clave del anfitrión no es válida");
    CHECK(!ql_known_host_replace(pair.viewer, pair.host_id, NULL));
    /* The same verdicts without a core (what a front end asks before it makes one). */
    CHECK(!ql_known_host_check(5, own_key));
    CHECK_STR(ql_last_error(), "el ID no es un número de nueve dígitos válido");
    CHECK(!ql_known_host_check(5, NULL));
    CHECK_STR(ql_last_error(), "el ID no es un número de nueve dígitos válido");
    CHECK(!ql_known_host_check(pair.host_id, "no-es-una-clave"));
    CHECK_STR(ql_last_error(), "la clave del anfitrión no es válida");
    CHECK(ql_known_host_check(pair.host_id, own_key));
    CHECK(ql_known_host_check(pair.host_id, NULL));

    /* First contact, then a known one. */
    CHECK(by_id_once(&pair, &first, refusal, sizeof refusal, offered));
    CHECK(first);
    CHECK_STR(offered, "");
    CHECK(by_id_once(&pair, &first, refusal, sizeof refusal, offered));
    CHECK(!first);

    /* Another key remembered (as after a reinstall): refused, naming both, the offered key told. */
    REQUIRE(ql_known_host_replace(pair.viewer, pair.host_id, own_key));
    CHECK(!by_id_once(&pair, &first, refusal, sizeof refusal, offered));
    snprintf(wanted, sizeof wanted, "(conocida %s, ofrecida %s)", own_fp, host_fp);
    CHECK_PREFIX(refusal, "La identidad de ese equipo no coincide con la de la primera vez");
    CHECK_CONTAINS(refusal, wanted);
    CHECK_STR(offered, pair.host.key);
    CHECK(!first);
    /* Refused again by default; the person's replacement lets it in. */
    CHECK(!by_id_once(&pair, &first, refusal, sizeof refusal, offered));
    REQUIRE(ql_known_host_replace(pair.viewer, pair.host_id, offered));
    CHECK(by_id_once(&pair, &first, refusal, sizeof refusal, offered));
    CHECK(!first);
    /* Forgotten: a first contact again. */
    CHECK(ql_known_host_forget(pair.viewer, pair.host_id));
    CHECK(ql_known_host_forget(pair.viewer, pair.host_id)); /* nothing left: still fine */
    CHECK(!key_remembered(&pair, pair.host_id));
    CHECK(by_id_once(&pair, &first, refusal, sizeof refusal, offered));
    CHECK(first);
    CHECK(key_remembered(&pair, pair.host_id));

    /* Asking about new hosts: a known one goes straight in; forgotten, the first contact waits
     * for the person, and its key is remembered only once they trust it. */
    {
        bool asked, started;
        by_id_asking(&pair, true, &asked, &started);
        CHECK(!asked && started);
        REQUIRE(ql_known_host_forget(pair.viewer, pair.host_id));
        by_id_asking(&pair, false, &asked, &started);
        CHECK(asked && !started);
        CHECK(!key_remembered(&pair, pair.host_id));
        by_id_asking(&pair, true, &asked, &started);
        CHECK(asked && started);
        CHECK(key_remembered(&pair, pair.host_id));
        by_id_asking(&pair, true, &asked, &started);
        CHECK(!asked && started);
    }

    /* The command line on a settings file whose entry cannot be read. */
    ql_core_free(pair.viewer);
    pair.viewer = NULL;
    snprintf(path, sizeof path, "%s/settings.json", pair.viewer_dir);
    settings = h_read_file(path);
    REQUIRE(settings != NULL);
    {
        char entry[300], broken[64];
        char *at, *out;
        snprintf(entry, sizeof entry, "\"%u\": \"%s\"", pair.host_id, pair.host.key);
        snprintf(broken, sizeof broken, "\"%u\": \"roto\"", pair.host_id);
        at = strstr(settings, entry);
        REQUIRE(at != NULL);
        out = malloc(strlen(settings) + 1);
        memcpy(out, settings, (size_t)(at - settings));
        strcpy(out + (at - settings), broken);
        strcat(out, at + strlen(entry));
        h_write_file(path, out);
        free(out);
    }
    free(settings);
    {
        char id_text[16];
        char *forget[] = {(char *)QL_CLI, (char *)"--config", pair.viewer_dir, (char *)"forget-host", id_text, NULL};
        char *replace[] = {(char *)QL_CLI, (char *)"--config", pair.viewer_dir, (char *)"replace-host", id_text,
                           pair.host.key, NULL};
        char *bad[] = {(char *)QL_CLI, (char *)"--config", pair.viewer_dir, (char *)"forget-host", (char *)"x", NULL};
        snprintf(id_text, sizeof id_text, "%u", pair.host_id);
        REQUIRE(h_child_start(&cli, forget));
        CHECK(h_child_line(&cli, "clave recordada para", wanted, sizeof wanted, WAIT));
        status = h_child_wait(&cli, WAIT);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        CHECK(!key_remembered(&pair, pair.host_id));
        REQUIRE(h_child_start(&cli, replace));
        status = h_child_wait(&cli, WAIT);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        settings = h_read_file(path);
        snprintf(wanted, sizeof wanted, "\"%u\": \"%s\"", pair.host_id, pair.host.key);
        CHECK_CONTAINS(settings, wanted);
        free(settings);
        REQUIRE(h_child_start(&cli, bad));
        status = h_child_wait(&cli, WAIT);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    }
    cli_without_terminal(&pair, own_key);

    ql_string_free(host_fp);
    ql_string_free(own_key);
    ql_string_free(own_fp);
    pair_end(&pair);
}
