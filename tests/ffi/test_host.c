/* The direct listener, host events with a real viewer, junk attempts and approvals. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "groups.h"
#include "harness.h"
#include "peer.h"

enum { WAIT = 30000 };

static QlCore *new_core(void) {
    char dir[600];
    h_temp_dir(dir, sizeof dir);
    return ql_core_new(dir);
}

static void with_password(QlCore *core, const char **argv) {
    static char password[128];
    char *pw = ql_host_session_password(core);
    snprintf(password, sizeof password, "%s", pw ? pw : "");
    ql_string_free(pw);
    argv[0] = "--password";
    argv[1] = password;
    argv[2] = NULL;
}

/* A core listening on a free port that asks the person for callers without a password, with its
 * events recorded; NULL (nothing left over) when it cannot start. */
static QlCore *passwordless_host(HEvents **events, uint16_t *port) {
    QlCore *core = new_core();
    if (core == NULL) return NULL;
    *events = h_events_new();
    *port = 0;
    if (ql_host_set_allow_passwordless(core, true)) *port = ql_host_start(core, 0, *events, h_events_callback);
    if (*port == 0) {
        ql_core_free(core);
        h_events_free(*events);
        *events = NULL;
        return NULL;
    }
    return core;
}

void group_listener(void) {
    QlCore *core;
    HEvents *events;
    uint16_t held, port, again;
    int fd, i;
    char *log, *text;
    HChild peer;
    char fp[64], line[256];
    const char *argv[3];

    log = ql_log_init_file(NULL, NULL);
    REQUIRE(log != NULL);
    core = new_core();
    REQUIRE(core != NULL);
    events = h_events_new();

    /* Port 0: any free port, announced on this thread. */
    port = ql_host_start(core, 0, events, h_events_callback);
    REQUIRE(port != 0);
    i = h_events_wait(events, 0, QL_HOST_LISTENING, 1000);
    REQUIRE(i >= 0);
    CHECK(h_events_get(events, i).code == port);
    CHECK(h_events_get(events, i).caller_thread);
    CHECK(!h_events_get(events, i).has_text);

    /* A second start fails while the first keeps accepting, even with direct connections turned
     * off in the settings (that setting starts and stops nothing). */
    again = ql_host_start(core, 0, events, h_events_callback);
    CHECK(again == 0);
    CHECK_STR(ql_last_error(), "el anfitrión ya está en marcha");
    CHECK(h_events_count_kind(events, QL_HOST_LISTENING, NULL) == 1);
    CHECK(ql_host_set_direct_enabled(core, false));
    with_password(core, argv);
    REQUIRE(peer_start(&peer, port, argv, fp, sizeof fp));
    CHECK(h_events_wait_text(events, 0, QL_HOST_PEER_AUTHENTICATED, fp, WAIT) >= 0);
    CHECK(h_child_line(&peer, "started", line, sizeof line, WAIT));

    /* Stop twice. */
    ql_host_stop(core);
    ql_host_stop(core);
    CHECK(h_child_line(&peer, "end", line, sizeof line, WAIT));
    h_child_wait(&peer, 10000);

    /* A taken port: another one, announced with the event, and a warning in the log. */
    fd = h_hold_udp_port(false, &held);
    port = ql_host_start(core, held, events, h_events_callback);
    CHECK(port != 0);
    CHECK(port != held);
    i = h_events_wait(events, i + 1, QL_HOST_LISTENING, 1000);
    CHECK(i >= 0 && h_events_get(events, i).code == port && h_events_get(events, i).caller_thread);
    text = h_read_file(log);
    {
        char warning[160];
        snprintf(warning, sizeof warning, "conexión directa: el puerto %u está ocupado (", (unsigned)held);
        CHECK_CONTAINS(text, warning);
        CHECK_CONTAINS(text, "se usa otro libre");
    }
    free(text);
    close(fd);
    ql_core_free(core);
    h_events_free(events);
    ql_string_free(log);
}

static void check_worker_threads(HEvents *events) {
    int i, n = h_events_count(events);
    for (i = 0; i < n; ++i) {
        HEvent e = h_events_get(events, i);
        CHECK(e.padding_zero);
        /* Every event of an attempt names it; the listener's own events name none. */
        if (e.kind == QL_HOST_LISTENING) CHECK(e.connection == 0);
        else if (e.connection == 0) h_fail(__FILE__, __LINE__, "evento %u sin conexión", e.kind);
        if (e.kind >= QL_HOST_PEER_CONNECTED && e.kind <= QL_HOST_ERROR) {
            if (strcmp(e.thread, "quenlaris") != 0)
                h_fail(__FILE__, __LINE__, "evento %u en el hilo «%s»", e.kind, e.thread);
        }
    }
}

void group_events(void) {
    QlCore *core;
    HEvents *events;
    uint16_t port;
    int connected, authenticated, gone, from;
    HChild peer;
    char fp[64], line[256];
    const char *argv[3];

    core = new_core();
    REQUIRE(core != NULL);
    events = h_events_new();
    port = ql_host_start(core, 0, events, h_events_callback);
    REQUIRE(port != 0);
    CHECK(h_events_wait(events, 0, QL_HOST_LISTENING, 1000) >= 0);

    /* The session password: 1, 9 naming the viewer as its greeting did, 2, the session, goodbye,
     * 3 with code 0. */
    with_password(core, argv);
    {
        const char *named_argv[] = {argv[0], argv[1], "--name", "Quenlaris/0.4.4 (Portátil de Ana; id=523189144)", NULL};
        char expected[160];
        int named;
        REQUIRE(peer_start(&peer, port, named_argv, fp, sizeof fp));
        connected = h_events_wait_text(events, 0, QL_HOST_PEER_CONNECTED, "127.0.0.1:", WAIT);
        authenticated = h_events_wait_text(events, 0, QL_HOST_PEER_AUTHENTICATED, fp, WAIT);
        CHECK(connected >= 0);
        CHECK(authenticated > connected);
        named = h_events_wait(events, 0, QL_HOST_PEER_NAMED, 0);
        CHECK(named == authenticated - 1);
        snprintf(expected, sizeof expected, "%s\nPortátil de Ana (ID 523 189 144)", fp);
        CHECK_STR(h_events_get(events, named).text, expected);
        CHECK(h_events_get(events, named).code == 0);
        CHECK(h_events_get(events, named).connection == h_events_get(events, connected).connection);
    }
    CHECK(h_child_line(&peer, "auth accepted", line, sizeof line, WAIT));
    CHECK(h_child_line(&peer, "started", line, sizeof line, WAIT));
    CHECK(peer_goodbye(&peer, line, sizeof line));
    gone = h_events_wait_text(events, 0, QL_HOST_PEER_DISCONNECTED, fp, WAIT);
    REQUIRE(gone > authenticated);
    CHECK(h_events_get(events, gone).code == QL_DISCONNECT_USER_CLOSED);
    CHECK(h_events_count_kind(events, QL_HOST_ERROR, NULL) == 0);
    /* One attempt, one number on all its events. */
    CHECK(h_events_get(events, connected).connection != 0);
    CHECK(h_events_get(events, authenticated).connection == h_events_get(events, connected).connection);
    CHECK(h_events_get(events, gone).connection == h_events_get(events, connected).connection);

    /* A wrong password: 1, then 3 with code 3; never 2, the viewer was not let in. */
    {
        const char *wrong[] = {"--password", "no-es-la-buena", NULL};
        from = h_events_count(events);
        REQUIRE(peer_start(&peer, port, wrong, fp, sizeof fp));
        CHECK(h_child_line(&peer, "auth password", line, sizeof line, WAIT));
        gone = h_events_wait_text(events, from, QL_HOST_PEER_DISCONNECTED, fp, WAIT);
        REQUIRE(gone >= 0);
        CHECK(h_events_get(events, gone).code == QL_DISCONNECT_AUTH_FAILED);
        CHECK(h_events_wait_text(events, from, QL_HOST_PEER_AUTHENTICATED, fp, 0) < 0);
        CHECK(h_events_wait(events, from, QL_HOST_PEER_NAMED, 0) < 0);
        CHECK(h_events_wait(events, from, QL_HOST_PEER_CONNECTED, 0) >= 0);
        h_child_line(&peer, "end", line, sizeof line, WAIT);
        h_child_wait(&peer, 10000);
    }

    /* Closing before the Noise handshake: 1 and 4, never 2 or 3. */
    {
        const char *early[] = {"--mode", "close-early", NULL};
        int authenticated_before = h_events_count_kind(events, QL_HOST_PEER_AUTHENTICATED, NULL);
        int gone_before = h_events_count_kind(events, QL_HOST_PEER_DISCONNECTED, NULL);
        from = h_events_count(events);
        REQUIRE(peer_start(&peer, port, early, fp, sizeof fp));
        CHECK(h_events_wait(events, from, QL_HOST_PEER_CONNECTED, WAIT) >= 0);
        CHECK(h_events_wait(events, from, QL_HOST_ERROR, WAIT) >= 0);
        h_child_wait(&peer, 10000);
        h_sleep_ms(300);
        CHECK(h_events_count_kind(events, QL_HOST_PEER_AUTHENTICATED, NULL) == authenticated_before);
        CHECK(h_events_count_kind(events, QL_HOST_PEER_DISCONNECTED, NULL) == gone_before);
    }

    /* StartSession before authenticating: 4 with the out-of-order text, 3 with code 5. */
    {
        const char *early[] = {"--mode", "start-early", NULL};
        from = h_events_count(events);
        REQUIRE(peer_start(&peer, port, early, fp, sizeof fp));
        CHECK(h_events_wait_text(events, from, QL_HOST_ERROR, "el visor mandó StartSession fuera de orden", WAIT) >= 0);
        gone = h_events_wait_text(events, from, QL_HOST_PEER_DISCONNECTED, fp, WAIT);
        REQUIRE(gone >= 0);
        CHECK(h_events_get(events, gone).code == QL_DISCONNECT_INTERNAL);
        h_child_line(&peer, "end", line, sizeof line, WAIT);
        h_child_wait(&peer, 10000);
    }

    /* Stopping the listener ends a running session; its end is still reported. */
    with_password(core, argv);
    from = h_events_count(events);
    REQUIRE(peer_start(&peer, port, argv, fp, sizeof fp));
    CHECK(h_child_line(&peer, "started", line, sizeof line, WAIT));
    ql_host_stop(core);
    CHECK(h_child_line(&peer, "end", line, sizeof line, WAIT));
    CHECK(h_events_wait_text(events, from, QL_HOST_PEER_DISCONNECTED, fp, WAIT) >= 0);
    h_child_wait(&peer, 10000);

    check_worker_threads(events);

    /* Freeing a core with a running listener and a session: no callback after it returned. */
    port = ql_host_start(core, 0, events, h_events_callback);
    REQUIRE(port != 0);
    with_password(core, argv);
    REQUIRE(peer_start(&peer, port, argv, fp, sizeof fp));
    CHECK(h_child_line(&peer, "started", line, sizeof line, WAIT));
    ql_core_free(core);
    {
        int after_free = h_events_count(events);
        CHECK(h_child_line(&peer, "end", line, sizeof line, WAIT));
        h_sleep_ms(500);
        CHECK(h_events_count(events) == after_free);
    }
    h_child_wait(&peer, 10000);
    h_events_free(events);
}

void group_junk(void) {
    QlCore *core;
    HEvents *events;
    uint16_t port;
    HChild junk, peer;
    char fp[64], junk_fp[64], line[256];
    const char *argv[3];
    const char *stall[] = {"--bind", "127.0.0.2", "--mode", "stall", "--count", "200", NULL};

    core = new_core();
    REQUIRE(core != NULL);
    events = h_events_new();
    port = ql_host_start(core, 0, events, h_events_callback);
    REQUIRE(port != 0);

    REQUIRE(peer_start(&junk, port, stall, junk_fp, sizeof junk_fp));
    CHECK(h_child_line(&junk, "stalled ", line, sizeof line, 60000));

    with_password(core, argv);
    REQUIRE(peer_start(&peer, port, argv, fp, sizeof fp));
    CHECK(h_events_wait_text(events, 0, QL_HOST_PEER_AUTHENTICATED, fp, WAIT) >= 0);
    CHECK(h_child_line(&peer, "started", line, sizeof line, WAIT));
    CHECK(h_events_count_kind(events, QL_HOST_PEER_CONNECTED, "127.0.0.2:") <= 4);
    CHECK(h_events_count_kind(events, QL_HOST_PEER_CONNECTED, "127.0.0.2:") >= 1);
    CHECK(peer_goodbye(&peer, line, sizeof line));
    h_child_write(&junk, "fin\n");
    h_child_wait(&junk, 10000);
    ql_core_free(core);
    h_events_free(events);
}

void group_approvals(void) {
    QlCore *core;
    HEvents *events;
    uint16_t port;
    int first, second, gone;
    HChild a, b, c, d;
    char fp_a[64], fp_b[64], fp_c[64], fp_d[64], line[256], expected[256];
    const char *no_password[] = {"--no-password", NULL};

    core = passwordless_host(&events, &port);
    REQUIRE(core != NULL);

    /* Two requests, ids 1 and 2, "fingerprint LF caller". */
    REQUIRE(peer_start(&a, port, no_password, fp_a, sizeof fp_a));
    first = h_events_wait(events, 0, QL_HOST_APPROVAL_REQUESTED, WAIT);
    REQUIRE(first >= 0);
    REQUIRE(peer_start(&b, port, no_password, fp_b, sizeof fp_b));
    second = h_events_wait(events, first + 1, QL_HOST_APPROVAL_REQUESTED, WAIT);
    REQUIRE(second >= 0);
    CHECK(h_events_get(events, first).code == 1);
    CHECK(h_events_get(events, second).code == 2);
    /* Nobody is in while the person has not answered. */
    h_sleep_ms(300);
    CHECK(h_events_count_kind(events, QL_HOST_PEER_AUTHENTICATED, NULL) == 0);
    snprintf(expected, sizeof expected, "%s\nVisor de prueba", fp_a);
    CHECK_STR(h_events_get(events, first).text, expected);
    snprintf(expected, sizeof expected, "%s\nVisor de prueba", fp_b);
    CHECK_STR(h_events_get(events, second).text, expected);

    /* 1 admitted, 2 refused (Denied, then 3 with code 3); answering again or an unknown id does
     * nothing and records nothing. */
    ql_host_resolve_approval(core, 1, true);
    CHECK(h_child_line(&a, "started", line, sizeof line, WAIT));
    CHECK(h_events_wait_text(events, second, QL_HOST_PEER_AUTHENTICATED, fp_a, WAIT) > second);
    ql_host_resolve_approval(core, 2, false);
    CHECK(h_child_line(&b, "auth denied", line, sizeof line, WAIT));
    gone = h_events_wait_text(events, 0, QL_HOST_PEER_DISCONNECTED, fp_b, WAIT);
    REQUIRE(gone >= 0);
    CHECK(h_events_get(events, gone).code == QL_DISCONNECT_AUTH_FAILED);
    CHECK(h_events_count_kind(events, QL_HOST_PEER_AUTHENTICATED, fp_b) == 0);
    ql_host_stop(NULL);
    {
        const char *before = ql_last_error();
        ql_host_resolve_approval(core, 1, false);
        ql_host_resolve_approval(core, 2, true);
        ql_host_resolve_approval(core, 99, true);
        CHECK(ql_last_error() == before);
    }
    CHECK(peer_goodbye(&a, line, sizeof line));
    h_child_line(&b, "end", line, sizeof line, WAIT);
    h_child_wait(&b, 10000);

    /* An answer from inside the callback, and a caller name that tries to forge lines. The host
     * holds off new prompts from the address of a refused peer for a while, so the next callers
     * come from other addresses. */
    h_events_answer_in_callback(events, core, true);
    {
        const char *forged[] = {"--no-password", "--bind", "127.0.0.3", "--name",
                                "Quenlaris/0.4.4 (Ma\nlo\r\x01\xc2\x85\xe2\x80\xae\xe2\x80\xa8nombre)", NULL};
        int req;
        REQUIRE(peer_start(&c, port, forged, fp_c, sizeof fp_c));
        req = h_events_wait_text(events, 0, QL_HOST_APPROVAL_REQUESTED, fp_c, WAIT);
        REQUIRE(req >= 0);
        snprintf(expected, sizeof expected, "%s\nMalonombre", fp_c);
        CHECK_STR(h_events_get(events, req).text, expected);
        CHECK(h_events_get(events, req).code == 3);
        CHECK(h_child_line(&c, "started", line, sizeof line, WAIT));
        CHECK(peer_goodbye(&c, line, sizeof line));
    }
    /* An empty caller: the text ends with the line feed. */
    {
        const char *anonymous[] = {"--no-password", "--bind", "127.0.0.4", "--name", "Quenlaris/0.4.4", NULL};
        int req;
        REQUIRE(peer_start(&d, port, anonymous, fp_d, sizeof fp_d));
        req = h_events_wait_text(events, 0, QL_HOST_APPROVAL_REQUESTED, fp_d, WAIT);
        REQUIRE(req >= 0);
        snprintf(expected, sizeof expected, "%s\n", fp_d);
        CHECK_STR(h_events_get(events, req).text, expected);
        CHECK(h_child_line(&d, "started", line, sizeof line, WAIT));
        CHECK(peer_goodbye(&d, line, sizeof line));
    }
    ql_core_free(core);
    h_events_free(events);
}

/* Ending viewers from the host: one by its fingerprint, then all; only admitted ones count. */
void group_disconnect(void) {
    QlCore *core;
    HEvents *events;
    uint16_t port;
    int from, gone;
    HChild a, b, waiting;
    char fp_a[64], fp_b[64], fp_w[64], line[256];
    const char *argv[3];
    const char *no_password[] = {"--no-password", "--bind", "127.0.0.3", NULL};

    core = new_core();
    REQUIRE(core != NULL);
    CHECK(!ql_host_disconnect(NULL, NULL));
    CHECK_STR(ql_last_error(), "el núcleo es nulo");
    REQUIRE(ql_host_set_allow_passwordless(core, true));
    events = h_events_new();
    port = ql_host_start(core, 0, events, h_events_callback);
    REQUIRE(port != 0);
    CHECK(!ql_host_disconnect(core, NULL));

    with_password(core, argv);
    REQUIRE(peer_start(&a, port, argv, fp_a, sizeof fp_a));
    CHECK(h_child_line(&a, "started", line, sizeof line, WAIT));
    REQUIRE(peer_start(&b, port, argv, fp_b, sizeof fp_b));
    CHECK(h_child_line(&b, "started", line, sizeof line, WAIT));
    /* A caller still waiting for the person's answer is not in: nothing ends it here. */
    REQUIRE(peer_start(&waiting, port, no_password, fp_w, sizeof fp_w));
    CHECK(h_child_line(&waiting, "auth pending", line, sizeof line, WAIT));
    CHECK(!ql_host_disconnect(core, fp_w));
    CHECK(!ql_host_disconnect(core, "AAAA-BBBB-CCCC-DDDD-EEEE"));
    CHECK(!ql_host_disconnect(core, "\xff\xfe"));

    /* One viewer: its session ends as revoked on both sides; the other goes on. */
    from = h_events_count(events);
    CHECK(ql_host_disconnect(core, fp_a));
    CHECK(h_child_line(&a, "disconnected HostRevoked", line, sizeof line, WAIT));
    CHECK(h_child_line(&a, "end HostRevoked", line, sizeof line, WAIT));
    gone = h_events_wait_text(events, from, QL_HOST_PEER_DISCONNECTED, fp_a, WAIT);
    REQUIRE(gone >= 0);
    CHECK(h_events_get(events, gone).code == QL_DISCONNECT_HOST_REVOKED);
    CHECK(h_events_count_kind(events, QL_HOST_ERROR, NULL) == 0);
    h_child_wait(&a, 10000);
    CHECK(!ql_host_disconnect(core, fp_a));
    h_sleep_ms(200);
    CHECK(h_events_wait_text(events, from, QL_HOST_PEER_DISCONNECTED, fp_b, 0) < 0);

    /* All: the remaining admitted viewer; the waiting caller stays asked. */
    from = h_events_count(events);
    CHECK(ql_host_disconnect(core, NULL));
    CHECK(h_child_line(&b, "end HostRevoked", line, sizeof line, WAIT));
    gone = h_events_wait_text(events, from, QL_HOST_PEER_DISCONNECTED, fp_b, WAIT);
    REQUIRE(gone >= 0);
    CHECK(h_events_get(events, gone).code == QL_DISCONNECT_HOST_REVOKED);
    h_child_wait(&b, 10000);
    CHECK(!ql_host_disconnect(core, NULL));
    CHECK(h_events_wait_text(events, 0, QL_HOST_PEER_DISCONNECTED, fp_w, 0) < 0);

    h_child_write(&waiting, "fin\n");
    h_child_wait(&waiting, 10000);
    ql_core_free(core);
    h_events_free(events);
}

/* Callers who ask and leave take their prompts with them: the next caller is asked at once. */
void group_prompts_left(void) {
    static const char *const from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    QlCore *core;
    HEvents *events;
    uint16_t port;
    int i, asked, gone;
    HChild caller, fourth;
    char fp[64], fp_d[64], line[256];

    core = passwordless_host(&events, &port);
    REQUIRE(core != NULL);

    for (i = 0; i < 3; ++i) {
        const char *argv[] = {"--no-password", "--bind", from[i], NULL};
        REQUIRE(peer_start(&caller, port, argv, fp, sizeof fp));
        asked = h_events_wait_text(events, 0, QL_HOST_APPROVAL_REQUESTED, fp, WAIT);
        CHECK(asked >= 0);
        CHECK(h_child_line(&caller, "auth pending", line, sizeof line, WAIT));
        h_child_write(&caller, "fin\n");
        CHECK(h_child_line(&caller, "end goodbye", line, sizeof line, WAIT));
        h_child_wait(&caller, 10000);
        /* The host hears of it well before the prompt's own time runs out. */
        gone = h_events_wait_text(events, 0, QL_HOST_PEER_DISCONNECTED, fp, 20000);
        REQUIRE(gone > asked);
        CHECK(h_events_get(events, gone).code == QL_DISCONNECT_USER_CLOSED);
        /* Answering a prompt whose caller left does nothing. */
        ql_host_resolve_approval(core, h_events_get(events, asked).code, true);
    }
    CHECK(h_events_count_kind(events, QL_HOST_PEER_AUTHENTICATED, NULL) == 0);

    {
        const char *argv[] = {"--no-password", "--bind", "127.0.0.5", NULL};
        REQUIRE(peer_start(&fourth, port, argv, fp_d, sizeof fp_d));
        asked = h_events_wait_text(events, 0, QL_HOST_APPROVAL_REQUESTED, fp_d, WAIT);
        REQUIRE(asked >= 0);
        CHECK(h_child_line(&fourth, "auth pending", line, sizeof line, WAIT));
        ql_host_resolve_approval(core, h_events_get(events, asked).code, true);
        CHECK(h_child_line(&fourth, "started", line, sizeof line, WAIT));
        CHECK(h_events_wait_text(events, asked, QL_HOST_PEER_AUTHENTICATED, fp_d, WAIT) > asked);
        CHECK(peer_goodbye(&fourth, line, sizeof line));
    }
    ql_core_free(core);
    h_events_free(events);
}

/* One address opening many sessions that never greet: a few at a time, each let go within
 * seconds, and the owner still gets in meanwhile. */
void group_silent(void) {
    QlCore *core;
    HEvents *events;
    uint16_t port;
    HChild silent, peer;
    char fp[64], fp_s[64], line[256];
    const char *argv[3];
    const char *many[] = {"--bind", "127.0.0.2", "--mode", "silent", "--count", "60", NULL};
    int linked = -1, refused = -1, ended = -1, ms = -1;

    core = new_core();
    REQUIRE(core != NULL);
    events = h_events_new();
    port = ql_host_start(core, 0, events, h_events_callback);
    REQUIRE(port != 0);

    REQUIRE(peer_start(&silent, port, many, fp_s, sizeof fp_s));
    REQUIRE(h_child_line(&silent, "silent ", line, sizeof line, 60000));
    CHECK(sscanf(line, "silent %d refused %d", &linked, &refused) == 2);
    CHECK(linked >= 1 && linked <= 4);
    CHECK(linked + refused == 60);

    with_password(core, argv);
    REQUIRE(peer_start(&peer, port, argv, fp, sizeof fp));
    CHECK(h_child_line(&peer, "started", line, sizeof line, WAIT));

    REQUIRE(h_child_line(&silent, "ended ", line, sizeof line, 60000));
    CHECK(sscanf(line, "ended %d after %d", &ended, &ms) == 2);
    CHECK(ended == linked);
    /* Far below the time a viewer has to authenticate (90 s). */
    CHECK(ms < 30000);
    CHECK(h_events_count_kind(events, QL_HOST_PEER_AUTHENTICATED, fp_s) == 0);
    {
        int i, idle = 0, n = h_events_count(events);
        for (i = 0; i < n; ++i) {
            HEvent e = h_events_get(events, i);
            if (e.kind == QL_HOST_PEER_DISCONNECTED && strncmp(e.text, fp_s, strlen(fp_s)) == 0)
                idle += e.code == QL_DISCONNECT_IDLE_TIMEOUT;
        }
        CHECK(idle == linked);
    }
    CHECK(peer_goodbye(&peer, line, sizeof line));
    h_child_write(&silent, "fin\n");
    h_child_wait(&silent, 10000);
    ql_core_free(core);
    h_events_free(events);
}

/* The event of `kind` for the attempt numbered `connection`, from `from` on, waiting up to `ms`;
 * -1 when none. */
static int wait_attempt(HEvents *events, int from, uint32_t kind, uint32_t connection, int ms) {
    int64_t until = h_now_ms() + ms;
    for (;;) {
        int i = h_events_wait(events, from, kind, 0);
        while (i >= 0) {
            if (h_events_get(events, i).connection == connection) return i;
            i = h_events_wait(events, i + 1, kind, 0);
        }
        if (h_now_ms() >= until) return -1;
        h_sleep_ms(20);
    }
}

/* One viewer (one key) calling several times at once: its attempts carry different numbers, so
 * the end of one is never taken for the end of another, and an approval request names the
 * attempt that made it. */
void group_attempts(void) {
    QlCore *core;
    HEvents *events;
    uint16_t port;
    HChild admitted, refused, asking;
    char fp[64], fp_again[64], line[256];
    const char *argv[7];
    const char *wrong[] = {"--seed", "7", "--bind", "127.0.0.3", "--password", "no-es-la-buena", NULL};
    const char *no_password[] = {"--seed", "7", "--bind", "127.0.0.4", "--no-password", NULL};
    int in, in_connected, out, out_connected, asked, asked_connected, gone;
    uint32_t first, second, third;

    core = passwordless_host(&events, &port);
    REQUIRE(core != NULL);

    /* Admitted with the password. */
    with_password(core, argv);
    argv[2] = "--seed";
    argv[3] = "7";
    argv[4] = "--bind";
    argv[5] = "127.0.0.2";
    argv[6] = NULL;
    REQUIRE(peer_start(&admitted, port, argv, fp, sizeof fp));
    CHECK(h_child_line(&admitted, "started", line, sizeof line, WAIT));
    in_connected = h_events_wait_text(events, 0, QL_HOST_PEER_CONNECTED, "127.0.0.2:", WAIT);
    in = h_events_wait_text(events, 0, QL_HOST_PEER_AUTHENTICATED, fp, WAIT);
    REQUIRE(in_connected >= 0 && in >= 0);
    first = h_events_get(events, in).connection;
    CHECK(first != 0);
    CHECK(h_events_get(events, in_connected).connection == first);

    /* The same viewer again with a wrong password: refused, and its end names its own attempt. */
    REQUIRE(peer_start(&refused, port, wrong, fp_again, sizeof fp_again));
    CHECK_STR(fp_again, fp);
    CHECK(h_child_line(&refused, "auth password", line, sizeof line, WAIT));
    out_connected = h_events_wait_text(events, 0, QL_HOST_PEER_CONNECTED, "127.0.0.3:", WAIT);
    out = h_events_wait_text(events, in + 1, QL_HOST_PEER_DISCONNECTED, fp, WAIT);
    REQUIRE(out_connected >= 0 && out >= 0);
    second = h_events_get(events, out).connection;
    CHECK(second != 0 && second != first);
    CHECK(h_events_get(events, out_connected).connection == second);
    CHECK(h_events_get(events, out).code == QL_DISCONNECT_AUTH_FAILED);
    h_child_line(&refused, "end", line, sizeof line, WAIT);
    h_child_wait(&refused, 10000);
    /* The admitted attempt runs on and has had no end. */
    CHECK(wait_attempt(events, 0, QL_HOST_PEER_DISCONNECTED, first, 300) < 0);

    /* A third attempt asks the person: the request names it; refused, its end names it too. */
    REQUIRE(peer_start(&asking, port, no_password, fp_again, sizeof fp_again));
    CHECK_STR(fp_again, fp);
    asked = h_events_wait_text(events, 0, QL_HOST_APPROVAL_REQUESTED, fp, WAIT);
    asked_connected = h_events_wait_text(events, 0, QL_HOST_PEER_CONNECTED, "127.0.0.4:", WAIT);
    REQUIRE(asked >= 0 && asked_connected >= 0);
    third = h_events_get(events, asked).connection;
    CHECK(third != 0 && third != first && third != second);
    CHECK(h_events_get(events, asked_connected).connection == third);
    ql_host_resolve_approval(core, h_events_get(events, asked).code, false);
    CHECK(h_child_line(&asking, "auth denied", line, sizeof line, WAIT));
    gone = wait_attempt(events, asked, QL_HOST_PEER_DISCONNECTED, third, WAIT);
    REQUIRE(gone >= 0);
    CHECK_STR(h_events_get(events, gone).text, fp);
    CHECK(wait_attempt(events, 0, QL_HOST_PEER_AUTHENTICATED, third, 0) < 0);
    h_child_line(&asking, "end", line, sizeof line, WAIT);
    h_child_wait(&asking, 10000);

    /* Ending the admitted viewer from the host: its own attempt ends. */
    CHECK(wait_attempt(events, 0, QL_HOST_PEER_DISCONNECTED, first, 0) < 0);
    CHECK(ql_host_disconnect(core, fp));
    CHECK(h_child_line(&admitted, "end HostRevoked", line, sizeof line, WAIT));
    gone = wait_attempt(events, 0, QL_HOST_PEER_DISCONNECTED, first, WAIT);
    REQUIRE(gone >= 0);
    CHECK(h_events_get(events, gone).code == QL_DISCONNECT_HOST_REVOKED);
    h_child_wait(&admitted, 10000);

    check_worker_threads(events);
    ql_core_free(core);
    h_events_free(events);
}
