/* Viewer sessions through the C interface: two cores in one process on loopback, one hosting and
 * one connecting, with the frames decoded by libavcodec as an app would. */
#define _GNU_SOURCE
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "groups.h"
#include "harness.h"
#include "session_host.h"
#include "session_rec.h"

enum { WAIT = 30000 };

/* A UDP port on loopback that nobody answers on, held by the test; its socket. */
static int silent_port(uint16_t *port) { return h_hold_udp_port(true, port); }

/* The last event is the only DISCONNECTED; its index. */
static int single_end(VRec *rec) {
    int n = v_count(rec);
    if (n == 0 || v_count_kind(rec, QL_VIEWER_DISCONNECTED) != 1) return -1;
    return v_get(rec, n - 1).raw.kind == QL_VIEWER_DISCONNECTED ? n - 1 : -1;
}

/* Asks `h` to let in a viewer without a password and waits for the host person's answer: the
 * index of the AUTH event that follows the pending one (checked to be pending, and to carry no
 * reason), -1 when either did not come. The session goes into `s`. */
static int answer_after_asking(Host *h, VRec *rec, QlSession **s) {
    int pending;
    *s = ql_session_connect(h->core, h->address, h->key, NULL, QL_MODE_VIEW, 0, rec, v_callback);
    if (*s == NULL) return -1;
    pending = v_wait(rec, 0, QL_VIEWER_AUTH, WAIT);
    if (pending < 0) return -1;
    CHECK(v_get(rec, pending).raw.code == QL_AUTH_PENDING_APPROVAL);
    CHECK(v_get(rec, pending).raw.arg == 0);
    return v_wait(rec, pending + 1, QL_VIEWER_AUTH, WAIT);
}

static void *decode_later(void *arg) {
    QlVideoSample *sample = arg;
    VDecoder *decoder = v_decoder_new();
    intptr_t ok = v_decode(decoder, sample, NULL) == 1;
    v_decoder_free(decoder);
    return (void *)ok;
}

void group_session_video(void) {
    Host a;
    VRec *rec;
    QlSession *s;
    char *text;
    int connected, size, frame, stats, i, n, before, listing, gone;
    VEvent e;

    REQUIRE(host_start(&a));
    rec = v_rec_new();
    v_rec_keep_first_sample(rec);
    s = ql_session_connect(a.core, a.address, a.key, a.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    text = ql_session_peer_ip(s);
    CHECK_STR(text, "127.0.0.1");
    ql_string_free(text);

    connected = v_wait(rec, 0, QL_VIEWER_CONNECTED, WAIT);
    REQUIRE(connected == 0);
    e = v_get(rec, connected);
    CHECK(e.has_text && strchr(e.text, '\n') != NULL && strchr(strchr(e.text, '\n') + 1, '\n') == NULL);
    CHECK_CONTAINS(e.text, "\nlinux");
    CHECK(e.raw.code >= 1);
    text = ql_session_host_key(s);
    CHECK_STR(text, a.key);
    ql_string_free(text);
    text = ql_session_host_fingerprint(s);
    {
        char *fp = ql_core_fingerprint(a.core);
        CHECK_STR(text, fp);
        ql_string_free(fp);
    }
    ql_string_free(text);

    i = v_wait(rec, connected, QL_VIEWER_AUTH, WAIT);
    REQUIRE(i > connected);
    CHECK(v_get(rec, i).raw.code == QL_AUTH_ACCEPTED);
    CHECK(v_wait(rec, i, QL_VIEWER_STARTED, WAIT) > i);
    size = v_wait(rec, 0, QL_VIEWER_VIDEO_SIZE, WAIT);
    REQUIRE(size > i);
    e = v_get(rec, size);
    CHECK(e.raw.code == 0 && e.raw.arg > 0 && e.raw.height > 0);
    frame = v_wait(rec, 0, QL_VIEWER_FRAME, WAIT);
    REQUIRE(frame > size);
    CHECK(v_wait_decoded(rec, 0, false, WAIT) >= 0);
    /* Every frame carries its display's size and decodes without an error. */
    n = v_count(rec);
    for (i = 0; i < n; ++i) {
        VEvent f = v_get(rec, i);
        if (f.raw.kind != QL_VIEWER_FRAME) continue;
        CHECK(f.raw.code == 0 && f.sample_display == 0);
        CHECK(f.sample_width == e.raw.arg && f.sample_height == e.raw.height);
        CHECK(f.decoded >= 0);
    }
    stats = v_wait_full_stats(rec, 0, WAIT);
    CHECK(stats >= 0);

    /* Pause: the frames stop; resuming brings a key frame that decodes. */
    CHECK(ql_session_set_video_paused(s, true));
    {
        /* Frames already on their way still arrive; then a whole second passes without one. */
        bool stopped = false;
        int64_t until = h_now_ms() + WAIT;
        while (!stopped && h_now_ms() < until) {
            before = v_count_kind(rec, QL_VIEWER_FRAME);
            h_sleep_ms(1000);
            stopped = v_count_kind(rec, QL_VIEWER_FRAME) == before;
        }
        CHECK(stopped);
    }
    n = v_count(rec);
    CHECK(ql_session_set_video_paused(s, false));
    CHECK(v_wait_decoded(rec, n, true, WAIT) >= n);

    /* A remote listing comes back with the caller's id. */
    n = v_count(rec);
    CHECK(ql_session_fs_list(s, 4242, NULL));
    listing = v_wait(rec, n, QL_VIEWER_FS_LISTING, WAIT);
    CHECK(listing >= 0);
    if (listing >= 0) {
        e = v_get(rec, listing);
        CHECK(e.raw.code == 4242);
        CHECK(e.has_text);
    }

    /* A folder request comes back as FS_DONE with its id: success with "", or failure with a text. */
    n = v_count(rec);
    CHECK(ql_session_fs_mkdir(s, 4243, NULL, "nueva"));
    listing = v_wait(rec, n, QL_VIEWER_FS_DONE, WAIT);
    CHECK(listing >= 0);
    if (listing >= 0) {
        e = v_get(rec, listing);
        CHECK(e.raw.code == 4243 && e.has_text);
        CHECK(e.raw.arg == 1 ? e.text[0] == '\0' : (e.raw.arg == 0 && e.text[0] != '\0'));
    }

    /* Freeing ends it: the host hears a user close and nothing more reaches this side. */
    ql_session_free(s);
    v_rec_mark_freed(rec);
    gone = h_events_wait(a.events, 0, QL_HOST_PEER_DISCONNECTED, WAIT);
    CHECK(gone >= 0 && h_events_get(a.events, gone).code == QL_DISCONNECT_USER_CLOSED);
    h_sleep_ms(300);
    CHECK(v_rec_after_free(rec) == 0);
    v_check_every_event(rec);

    /* A sample kept in the callback still decodes on another thread after the session went. */
    {
        QlVideoSample *kept = v_rec_take_kept(rec);
        pthread_t thread;
        void *ok = NULL;
        REQUIRE(kept != NULL);
        pthread_create(&thread, NULL, decode_later, kept);
        pthread_join(thread, &ok);
        CHECK(ok == (void *)1);
        ql_sample_release(kept);
    }
    host_end(&a);
    v_rec_free(rec);
}

/* The host's one listener takes both families: a viewer over ::1 sees its pictures, and the host
 * names it by its IPv6 address; a viewer over 127.0.0.1 is named plainly, not as ::ffff:127.0.0.1. */
void group_session_ipv6(void) {
    Host a;
    VRec *rec;
    QlSession *s;
    char address[80], *text;
    int connected, gone;

    REQUIRE(host_start(&a));
    snprintf(address, sizeof address, "[::1]:%u", (unsigned)a.port);
    rec = v_rec_new();
    s = ql_session_connect(a.core, address, a.key, a.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    text = ql_session_peer_ip(s);
    CHECK_STR(text, "::1");
    ql_string_free(text);
    CHECK(v_wait(rec, 0, QL_VIEWER_STARTED, WAIT) >= 0);
    CHECK(v_wait_decoded(rec, 0, false, WAIT) >= 0);
    connected = h_events_wait_text(a.events, 0, QL_HOST_PEER_CONNECTED, "[::1]:", WAIT);
    CHECK(connected >= 0);
    ql_session_free(s);
    v_rec_mark_freed(rec);
    gone = h_events_wait(a.events, 0, QL_HOST_PEER_DISCONNECTED, WAIT);
    CHECK(gone >= 0);
    v_check_every_event(rec);
    v_rec_free(rec);

    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, a.key, a.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    CHECK(v_wait_decoded(rec, 0, false, WAIT) >= 0);
    CHECK(h_events_wait_text(a.events, connected + 1, QL_HOST_PEER_CONNECTED, "127.0.0.1:", WAIT) > connected);
    ql_session_free(s);
    v_rec_mark_freed(rec);
    v_check_every_event(rec);
    host_end(&a);
    v_rec_free(rec);
}

void group_session_approval(void) {
    Host a;
    VRec *rec;
    QlSession *s;
    int pending, accepted;

    REQUIRE(host_start(&a));
    h_events_answer_in_callback(a.events, a.core, true);
    rec = v_rec_new();
    accepted = answer_after_asking(&a, rec, &s);
    REQUIRE(accepted >= 0);
    CHECK(v_get(rec, accepted).raw.code == QL_AUTH_ACCEPTED);
    CHECK(v_wait(rec, accepted, QL_VIEWER_STARTED, WAIT) > accepted);
    CHECK(h_events_wait(a.events, 0, QL_HOST_APPROVAL_REQUESTED, 0) >= 0);
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);

    /* While the person is asked, the session has not started: the display, privacy and drop
     * commands are refused with the reason rather than taken and dropped; once it started they go
     * through, and the privacy request is answered. */
    h_events_answer_in_callback(a.events, NULL, false);
    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, a.key, NULL, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    {
        const uint8_t first[1] = {0};
        int asked = h_events_wait(a.events, h_events_count(a.events), QL_HOST_APPROVAL_REQUESTED, WAIT);
        int started;
        REQUIRE(asked >= 0);
        REQUIRE(v_wait(rec, 0, QL_VIEWER_AUTH, WAIT) >= 0);
        CHECK(!ql_session_set_host_privacy(s, true, false));
        CHECK_STR(ql_last_error(), "la sesión aún no ha empezado");
        CHECK(!ql_session_select_display(s, 0));
        CHECK(!ql_session_set_displays(s, first, 1));
        CHECK(!ql_session_drop_files(s, "/tmp/a", 0.5f, 0.5f));
        CHECK_STR(ql_last_error(), "la sesión aún no ha empezado");
        ql_host_resolve_approval(a.core, h_events_get(a.events, asked).code, true);
        started = v_wait(rec, 0, QL_VIEWER_STARTED, WAIT);
        REQUIRE(started >= 0);
        CHECK(v_count_kind(rec, QL_VIEWER_HOST_PRIVACY) == 0);
        CHECK(ql_session_set_host_privacy(s, true, false));
        CHECK(v_wait(rec, started, QL_VIEWER_HOST_PRIVACY, WAIT) > started);
        CHECK(ql_session_select_display(s, 0));
        CHECK(ql_session_set_displays(s, first, 1));
        CHECK(ql_session_drop_files(s, "/tmp/a", 0.5f, 0.5f));
        CHECK(v_count_kind(rec, QL_VIEWER_DISCONNECTED) == 0);
    }
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);

    /* An empty password is a password (a wrong one here), not a request for approval. */
    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, a.key, "", QL_MODE_VIEW, 0, rec, v_callback);
    REQUIRE(s != NULL);
    pending = v_wait(rec, 0, QL_VIEWER_AUTH, WAIT);
    REQUIRE(pending >= 0);
    CHECK(v_get(rec, pending).raw.code == QL_AUTH_PASSWORD);
    CHECK(h_events_count_kind(a.events, QL_HOST_APPROVAL_REQUESTED, NULL) == 2);
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);

    /* The person says no: the denial carries that reason. */
    h_events_answer_in_callback(a.events, a.core, false);
    rec = v_rec_new();
    accepted = answer_after_asking(&a, rec, &s);
    REQUIRE(accepted >= 0);
    CHECK(v_get(rec, accepted).raw.code == QL_AUTH_DENIED);
    CHECK(v_get(rec, accepted).raw.arg == QL_DENIAL_REFUSED);
    CHECK(v_wait(rec, accepted, QL_VIEWER_DISCONNECTED, WAIT) > accepted);
    CHECK(v_get(rec, v_wait(rec, accepted, QL_VIEWER_DISCONNECTED, 0)).raw.code == QL_DISCONNECT_AUTH_FAILED);
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);

    /* The prompt's countdown ran out: the denial says nobody answered, not that the person refused.
     * A fresh host, since a denied caller is held back from asking again at once. */
    host_end(&a);
    REQUIRE(host_start(&a));
    h_events_answer_in_callback(a.events, NULL, false);
    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, a.key, NULL, QL_MODE_VIEW, 0, rec, v_callback);
    REQUIRE(s != NULL);
    int asked = h_events_wait(a.events, 0, QL_HOST_APPROVAL_REQUESTED, WAIT);
    REQUIRE(asked >= 0);
    ql_host_approval_unanswered(a.core, h_events_get(a.events, asked).code);
    pending = v_wait(rec, 0, QL_VIEWER_AUTH, WAIT);
    accepted = v_wait(rec, pending + 1, QL_VIEWER_AUTH, WAIT);
    REQUIRE(accepted > pending);
    CHECK(v_get(rec, accepted).raw.code == QL_AUTH_DENIED);
    CHECK(v_get(rec, accepted).raw.arg == QL_DENIAL_NO_ANSWER);
    ql_session_free(s);
    v_check_every_event(rec);
    host_end(&a);
    v_rec_free(rec);
}

void group_session_ends(void) {
    Host a;
    QlCore *third;
    VRec *rec;
    QlSession *s;
    char address[64], *key, *text;
    uint16_t port;
    int fd, end, auth, i;
    VEvent e;

    REQUIRE(host_start(&a));

    /* Nothing listening, on either family: exactly one event, CONNECT_FAILED with a text. Each
     * port is one the test held and let go, never a well-known one that a copy of the program
     * running on this machine may be listening on. */
    for (i = 0; i < 2; ++i) {
        char expected[256];
        fd = i == 0 ? silent_port(&port) : h_hold_udp6_loopback_port(&port);
        close(fd);
        snprintf(address, sizeof address, i == 0 ? "127.0.0.1:%u" : "[::1]:%u", (unsigned)port);
        rec = v_rec_new();
        s = ql_session_connect(a.core, address, NULL, NULL, QL_MODE_CONTROL, 0, rec, v_callback);
        REQUIRE(s != NULL);
        text = ql_session_peer_ip(s);
        CHECK_STR(text, i == 0 ? "127.0.0.1" : "::1");
        ql_string_free(text);
        end = v_wait(rec, 0, QL_VIEWER_DISCONNECTED, 60000);
        CHECK(end == 0);
        h_sleep_ms(200);
        CHECK(v_count(rec) == 1);
        e = v_get(rec, 0);
        CHECK(e.raw.code == QL_DISCONNECT_CONNECT_FAILED && e.has_text && e.text[0] != '\0');
        /* It says where nothing answered and what to check there. */
        snprintf(expected, sizeof expected,
                 "Nada respondió en %s. Comprueba la dirección y el puerto, y que el otro equipo tenga "
                 "activadas las conexiones directas.",
                 address);
        CHECK_STR(e.text, expected);
        /* Input and commands after the end go nowhere. */
        ql_session_key(s, 4, true, 0);
        CHECK(!ql_session_select_display(s, 0));
        ql_session_free(s);
        v_check_every_event(rec);
        v_rec_free(rec);
    }

    /* A pinned key of another machine: one CONNECT_FAILED naming both, before any CONNECTED, and
     * the key the host offered instead. */
    third = new_core();
    REQUIRE(third != NULL);
    key = ql_core_public_key(third);
    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, key, a.password, QL_MODE_CONTROL, 0, rec, v_callback);
    ql_string_free(key);
    REQUIRE(s != NULL);
    end = v_wait(rec, 0, QL_VIEWER_DISCONNECTED, WAIT);
    CHECK(end == 0);
    e = v_get(rec, 0);
    CHECK(e.raw.code == QL_DISCONNECT_CONNECT_FAILED);
    CHECK_PREFIX(e.text, "La identidad de ese equipo no coincide con la esperada (conocida ");
    text = ql_session_offered_host_key(s);
    CHECK_STR(text, a.key);
    ql_string_free(text);
    h_sleep_ms(200);
    CHECK(v_count(rec) == 1);
    ql_session_free(s);
    v_rec_free(rec);
    ql_core_free(third);

    /* A wrong password: AUTH PASSWORD, then AUTH_FAILED without text, as the last event. */
    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, a.key, "no-es-la-buena", QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    auth = v_wait(rec, 0, QL_VIEWER_AUTH, WAIT);
    REQUIRE(auth >= 0);
    CHECK(v_get(rec, auth).raw.code == QL_AUTH_PASSWORD);
    end = v_wait(rec, auth, QL_VIEWER_DISCONNECTED, WAIT);
    REQUIRE(end > auth);
    e = v_get(rec, end);
    CHECK(e.raw.code == QL_DISCONNECT_AUTH_FAILED && !e.has_text);
    h_sleep_ms(200);
    CHECK(single_end(rec) == end);
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);

    /* The host stops: HOST_REVOKED without text is the last event; freeing from inside that
     * callback neither waits for itself nor lets anything follow. */
    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, a.key, a.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    v_rec_free_on_disconnect(rec, s);
    REQUIRE(v_wait(rec, 0, QL_VIEWER_FRAME, WAIT) >= 0);
    ql_host_stop(a.core);
    end = v_wait(rec, 0, QL_VIEWER_DISCONNECTED, WAIT);
    REQUIRE(end >= 0);
    e = v_get(rec, end);
    CHECK(e.raw.code == QL_DISCONNECT_HOST_REVOKED && !e.has_text);
    h_sleep_ms(500);
    CHECK(single_end(rec) == end);
    CHECK(v_rec_after_free(rec) == 0);
    v_check_every_event(rec);
    v_rec_free(rec);
    host_end(&a);
}

typedef struct FreeLater {
    QlSession *session;
    VRec *rec;
} FreeLater;

static void *free_from_thread(void *arg) {
    FreeLater *f = arg;
    ql_session_free(f->session);
    v_rec_mark_freed(f->rec);
    return NULL;
}

void group_session_queues(void) {
    Host a;
    VRec *rec;
    QlSession *s;
    QlCore *viewer;
    char address[64], *log, *text;
    uint16_t port;
    int fd, i;
    int64_t started;

    log = ql_log_init_file(NULL, NULL);
    REQUIRE(log != NULL);
    REQUIRE(host_start(&a));

    /* A host that never answers: the session stays connecting and its queues are not taken. */
    fd = silent_port(&port);
    snprintf(address, sizeof address, "127.0.0.1:%u", (unsigned)port);
    rec = v_rec_new();
    s = ql_session_connect(a.core, address, NULL, NULL, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    for (i = 0; i < 16; ++i) CHECK(ql_session_set_input_target(s, 0));
    CHECK(!ql_session_set_input_target(s, 0));
    CHECK(!ql_session_set_quality(s, 1));
    /* A transfer whose command found the queue full uses its id up. */
    CHECK(ql_session_send_file(s, "/tmp/x") == 0);
    started = h_now_ms();
    for (i = 0; i < 10000; ++i) {
        ql_session_pointer_move(s, 0, 0.5f, 0.5f);
        ql_session_key(s, 4, (i & 1) != 0, 0);
    }
    CHECK(h_now_ms() - started < 10000); /* a wait on any call would block for good */
    ql_session_free(s);
    h_sleep_ms(300);
    CHECK(v_count(rec) == 0);
    text = h_read_file(log);
    CHECK_CONTAINS(text, "sesión: cerrada desde este equipo tras 0s");
    free(text);
    close(fd);
    v_rec_free(rec);

    /* Freeing from another thread while frames flow. */
    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, a.key, a.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    REQUIRE(v_wait(rec, 0, QL_VIEWER_FRAME, WAIT) >= 0);
    h_sleep_ms(300);
    {
        FreeLater f = {s, rec};
        pthread_t thread;
        pthread_create(&thread, NULL, free_from_thread, &f);
        pthread_join(thread, NULL);
    }
    h_sleep_ms(300);
    CHECK(v_rec_after_free(rec) == 0);
    v_check_every_event(rec);
    v_rec_free(rec);

    /* Freeing from inside the only event of a session that never opened. */
    fd = silent_port(&port);
    close(fd);
    snprintf(address, sizeof address, "127.0.0.1:%u", (unsigned)port);
    rec = v_rec_new();
    s = ql_session_connect(a.core, address, NULL, NULL, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    v_rec_free_on_disconnect(rec, s);
    CHECK(v_wait(rec, 0, QL_VIEWER_DISCONNECTED, 60000) == 0);
    h_sleep_ms(200);
    CHECK(v_count(rec) == 1 && v_rec_after_free(rec) == 0);
    v_rec_free(rec);

    /* A handle freed after its core: nothing of the stopped core is touched. */
    viewer = new_core();
    REQUIRE(viewer != NULL);
    rec = v_rec_new();
    v_rec_keep_first_sample(rec);
    s = ql_session_connect(viewer, a.address, a.key, a.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    REQUIRE(v_wait_decoded(rec, 0, true, WAIT) >= 0);
    ql_core_free(viewer);
    v_rec_mark_freed(rec);
    ql_session_key(s, 4, true, 0);
    CHECK(!ql_session_select_display(s, 0));
    text = ql_session_peer_ip(s);
    CHECK_STR(text, "127.0.0.1");
    ql_string_free(text);
    ql_session_free(s);
    CHECK(v_rec_after_free(rec) == 0);
    {
        QlVideoSample *kept = v_rec_take_kept(rec);
        VDecoder *decoder = v_decoder_new();
        REQUIRE(kept != NULL);
        CHECK(v_decode(decoder, kept, NULL) == 1);
        v_decoder_free(decoder);
        ql_sample_release(kept);
    }
    v_rec_free(rec);
    host_end(&a);
    ql_string_free(log);
}

void group_session_args(void) {
    QlCore *core;
    VRec *rec;
    QlSession *s;
    uint16_t port;
    int fd;
    char address[64], *text;
    size_t size = 7;
    uint32_t latency = 7;
    uint8_t many[300];
    static const struct {
        const char *address;
        const char *error;
    } bad_addresses[] = {
        {NULL, "escribe la dirección del otro equipo"},
        {"  ", "escribe la dirección del otro equipo"},
        {"equipo:0", "el puerto de «equipo:0» no es válido"},
        {"mi equipo", "«mi equipo» no es una dirección válida"},
        {"\xff\xfe", "escribe la dirección del otro equipo"},
    };
    size_t i;

    /* A NULL session: nothing happens, and the results say so. */
    ql_session_free(NULL);
    text = ql_session_peer_ip(NULL);
    CHECK_STR(text, "");
    ql_string_free(text);
    text = ql_session_host_key(NULL);
    CHECK_STR(text, "");
    ql_string_free(text);
    text = ql_session_host_fingerprint(NULL);
    CHECK_STR(text, "");
    ql_string_free(text);
    ql_session_pointer_move(NULL, 0, 0, 0);
    ql_session_pointer_button(NULL, 0, true, 0, 0, 0);
    ql_session_scroll(NULL, true, 0, 0, 0, 1, 1);
    ql_session_key(NULL, 4, true, 0);
    ql_session_text(NULL, "a");
    ql_session_release_all(NULL);
    CHECK(!ql_session_select_display(NULL, 0));
    CHECK(!ql_session_set_displays(NULL, many, 2));
    CHECK(!ql_session_set_input_target(NULL, 0));
    CHECK(!ql_session_set_host_privacy(NULL, true, true));
    CHECK(!ql_session_set_quality(NULL, 1));
    CHECK(!ql_session_set_video_paused(NULL, true));
    CHECK(ql_session_send_file(NULL, "/tmp/a") == 0);
    CHECK(ql_session_fs_download(NULL, "/a", "/tmp") == 0);
    CHECK(ql_session_fs_upload(NULL, "/tmp/a", "/") == 0);
    CHECK(!ql_session_fs_list(NULL, 1, "/"));
    CHECK(!ql_session_fs_mkdir(NULL, 1, "/", "a"));
    CHECK(!ql_session_fs_delete(NULL, 1, "/a"));
    CHECK(!ql_session_fs_rename(NULL, 1, "/a", "b"));
    CHECK(!ql_session_drop_files(NULL, "/tmp/a", 0, 0));
    /* NULL samples. */
    CHECK(ql_sample_retain(NULL) == NULL);
    ql_sample_release(NULL);
    CHECK(ql_sample_codec(NULL) == 0 && ql_sample_width(NULL) == 0 && ql_sample_height(NULL) == 0);
    CHECK(ql_sample_display(NULL) == 0 && !ql_sample_is_key(NULL) && ql_sample_format_id(NULL) == 0);
    CHECK(ql_sample_extradata(NULL, &size) == NULL && size == 0);
    size = 7;
    CHECK(ql_sample_data(NULL, &size) == NULL && size == 0);
    CHECK(ql_sample_host_timestamp(NULL) == 0 && ql_sample_received_us(NULL) == 0);
    CHECK(!ql_sample_latency_ms(NULL, &latency) && latency == 7);

    /* Connecting: NULL core, unusable addresses, bad keys, bad modes. */
    CHECK(ql_session_connect(NULL, "127.0.0.1", NULL, NULL, 0, 0, NULL, NULL) == NULL);
    CHECK_STR(ql_last_error(), "el núcleo es nulo");
    core = new_core();
    REQUIRE(core != NULL);
    for (i = 0; i < sizeof bad_addresses / sizeof bad_addresses[0]; ++i) {
        CHECK(ql_session_connect(core, bad_addresses[i].address, NULL, NULL, 0, 0, NULL, NULL) == NULL);
        CHECK_STR(ql_last_error(), bad_addresses[i].error);
    }
    CHECK(ql_session_connect(core, "127.0.0.1", "no-es-una-clave", NULL, 0, 0, NULL, NULL) == NULL);
    CHECK_STR(ql_last_error(), "la clave del anfitrión no es válida");
    CHECK(ql_session_connect(core, "127.0.0.1", "\xc3\x28", NULL, 0, 0, NULL, NULL) == NULL);
    CHECK_STR(ql_last_error(), "la clave del anfitrión no es válida");
    CHECK(ql_session_connect(core, "127.0.0.1", NULL, NULL, 7, 0, NULL, NULL) == NULL);
    CHECK_STR(ql_last_error(), "el modo de sesión 7 no es válido");

    /* On a live handle (a host that never answers, so the queue keeps what it is given). */
    fd = silent_port(&port);
    snprintf(address, sizeof address, "127.0.0.1:%u", (unsigned)port);
    rec = v_rec_new();
    s = ql_session_connect(core, address, "", "", QL_MODE_FILES, 0, rec, v_callback);
    REQUIRE(s != NULL);
    ql_session_text(s, "\xc3\x28");          /* not UTF-8: nothing */
    ql_session_pointer_button(s, 5, true, 0, 0, 0); /* no such button: nothing */
    memset(many, 1, sizeof many);
    CHECK(!ql_session_set_displays(s, many, 300));
    CHECK(!ql_session_drop_files(s, " \n\t\r\n\r\n", 0.5f, 0.5f));
    CHECK(!ql_session_drop_files(s, "\xc3\x28", 0.5f, 0.5f));
    CHECK(!ql_session_fs_mkdir(s, 1, NULL, NULL));
    CHECK(!ql_session_fs_delete(s, 1, NULL));
    CHECK(!ql_session_fs_rename(s, 1, "/a", NULL));
    CHECK(ql_session_fs_download(s, NULL, "/tmp") == 0);
    CHECK(ql_session_fs_upload(s, "/tmp/a", NULL) == 0);
    CHECK(ql_session_send_file(s, NULL) == 0);
    /* Well-formed file commands before the session started are refused with the reason. */
    CHECK(ql_session_send_file(s, "/tmp/a") == 0);
    CHECK_STR(ql_last_error(), "la sesión aún no ha empezado");
    CHECK(ql_session_fs_download(s, "/a", "/tmp") == 0);
    CHECK(ql_session_fs_upload(s, "/tmp/a", "/") == 0);
    CHECK(!ql_session_fs_list(s, 9, NULL));
    CHECK(!ql_session_fs_mkdir(s, 10, NULL, "nueva"));
    CHECK(!ql_session_fs_delete(s, 11, "/a"));
    CHECK(!ql_session_fs_rename(s, 12, "/a", "b"));
    CHECK_STR(ql_last_error(), "la sesión aún no ha empezado");
    /* So are the display, privacy and drop commands, which the session could not act on yet;
     * each gives the reason itself (the last error holds another text before each). */
#define REFUSED_BEFORE_START(call)                                                       \
    do {                                                                                 \
        CHECK(ql_session_connect(NULL, NULL, NULL, NULL, 0, 0, NULL, NULL) == NULL);      \
        CHECK(!(call));                                                                  \
        CHECK_STR(ql_last_error(), "la sesión aún no ha empezado");                      \
    } while (0)
    REFUSED_BEFORE_START(ql_session_select_display(s, 1));
    REFUSED_BEFORE_START(ql_session_set_displays(s, many, 256));
    REFUSED_BEFORE_START(ql_session_set_displays(s, NULL, 0));
    REFUSED_BEFORE_START(ql_session_set_host_privacy(s, true, false));
    REFUSED_BEFORE_START(ql_session_drop_files(s, "  /tmp/a \r\n/tmp/b", 1.5f, NAN));
#undef REFUSED_BEFORE_START
    /* The others are queued: sixteen fill the queue. */
    for (int i = 0; i < 12; ++i) CHECK(ql_session_request_keyframe(s));
    CHECK(ql_session_set_quality(s, 7));
    CHECK(ql_session_set_input_target(s, 1));
    CHECK(ql_session_set_video_paused(s, false));
    CHECK(ql_session_set_input_target(s, 0)); /* the sixteenth */
    CHECK(!ql_session_set_video_paused(s, true));
    text = ql_session_host_key(s);
    CHECK_STR(text, ""); /* not open yet */
    ql_string_free(text);
    ql_session_free(s);
    CHECK(v_count(rec) == 0);
    close(fd);
    v_rec_free(rec);
    ql_core_free(core);
}

/* On a private X server: the picture of the real screen decodes with its counter advancing, and a
 * key pressed here reaches the window that has the focus there. */
void group_session_x11(void) {
    Host a;
    VRec *rec;
    QlSession *s;
    const char *keys = getenv("QL_KEY_PROBE");
    int size, advance = 0, backwards = 0, unclear = 0, n;
    int64_t until;
    char *text = NULL;
    VEvent e;

    REQUIRE(keys != NULL && getenv("DISPLAY") != NULL);
    REQUIRE(host_start(&a));
    rec = v_rec_new();
    s = ql_session_connect(a.core, a.address, a.key, a.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    size = v_wait(rec, 0, QL_VIEWER_VIDEO_SIZE, WAIT);
    REQUIRE(size >= 0);
    e = v_get(rec, size);
    CHECK(e.raw.code == 0 && e.raw.arg == 1280 && e.raw.height == 800); /* the Xvfb's screen */
    REQUIRE(v_wait_decoded(rec, size, false, WAIT) > size);
    until = h_now_ms() + WAIT;
    while (h_now_ms() < until) {
        v_rec_counter(rec, &advance, &backwards, &unclear);
        if (advance >= 10) break;
        h_sleep_ms(100);
    }
    CHECK(advance >= 10);
    CHECK(backwards == 0);
    n = v_count(rec);
    {
        int i;
        for (i = 0; i < n; ++i) {
            VEvent f = v_get(rec, i);
            if (f.raw.kind == QL_VIEWER_FRAME) CHECK(f.decoded >= 0);
        }
    }

    /* HID usage 4 is the key of "a". */
    ql_session_key(s, 4, true, 0);
    ql_session_key(s, 4, false, 0);
    until = h_now_ms() + WAIT;
    while (h_now_ms() < until) {
        free(text);
        text = h_read_file(keys);
        if (text != NULL && strstr(text, "press ") != NULL && strstr(text, "release ") != NULL) break;
        h_sleep_ms(100);
    }
    CHECK_CONTAINS(text, "press ");
    CHECK_CONTAINS(text, "release ");
    free(text);
    ql_session_free(s);
    v_check_every_event(rec);
    host_end(&a);
    v_rec_free(rec);
}
