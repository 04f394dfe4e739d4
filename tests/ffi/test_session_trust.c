/* Trust in a direct host through the C interface, two cores on loopback: a session that insists
 * on a key meets another machine on the same port and stops before anything of the password
 * leaves, naming both fingerprints and the key offered; a session that asks for the person's word
 * about a new host waits after the greeting and sends the password only once trusted. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>

#include "groups.h"
#include "harness.h"
#include "session_host.h"
#include "session_rec.h"

enum { WAIT = 30000 };

/* The host's fingerprint. */
static void fingerprint_of(QlCore *core, char *out, size_t size) {
    char *text = ql_core_fingerprint(core);
    snprintf(out, size, "%s", text ? text : "");
    ql_string_free(text);
}

/* A machine with another identity takes the port of a host that stopped: a session insisting on
 * the first host's key is refused after the handshake's second message, and the newcomer never
 * sees a viewer finish its handshake, let alone a password. */
static void other_machine_on_the_port(void) {
    Host first, second;
    VRec *rec;
    QlSession *s;
    char known[128], offered[128], expected[512], *text;
    int end;
    VEvent e;

    REQUIRE(host_start(&first));
    fingerprint_of(first.core, known, sizeof known);
    memset(&second, 0, sizeof second);
    second.core = new_core();
    REQUIRE(second.core != NULL);
    second.events = h_events_new();
    ql_host_stop(first.core);
    /* The stopped listener's socket closes on the core's workers a moment later: until then the
     * newcomer is given another port, so it lets that go and asks again. */
    for (int tries = 0; tries < 600; ++tries) {
        second.port = ql_host_start(second.core, first.port, second.events, h_events_callback);
        if (second.port == first.port) break;
        ql_host_stop(second.core);
        h_sleep_ms(50);
    }
    REQUIRE(second.port == first.port);
    fingerprint_of(second.core, offered, sizeof offered);
    text = ql_core_public_key(second.core);
    snprintf(second.key, sizeof second.key, "%s", text ? text : "");
    ql_string_free(text);

    rec = v_rec_new();
    s = ql_session_connect(first.core, first.address, first.key, first.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    end = v_wait(rec, 0, QL_VIEWER_DISCONNECTED, WAIT);
    REQUIRE(end == 0);
    e = v_get(rec, end);
    CHECK(e.raw.code == QL_DISCONNECT_CONNECT_FAILED);
    snprintf(expected, sizeof expected, "(conocida %s, ofrecida %s)", known, offered);
    CHECK_CONTAINS(e.text, "La identidad de ese equipo no coincide");
    CHECK_CONTAINS(e.text, expected);
    text = ql_session_offered_host_key(s);
    CHECK_STR(text, second.key);
    ql_string_free(text);
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);

    /* The newcomer's events: the attempt arrived, and nothing of it got past the handshake. A
     * later viewer that does finish marks the end of what the first attempt could have caused. */
    rec = v_rec_new();
    s = ql_session_connect(first.core, first.address, second.key, NULL, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    REQUIRE(v_wait(rec, 0, QL_VIEWER_AUTH, WAIT) >= 0);
    ql_session_free(s);
    REQUIRE(h_events_wait(second.events, 0, QL_HOST_PEER_DISCONNECTED, WAIT) >= 0);
    CHECK(h_events_count_kind(second.events, QL_HOST_PEER_CONNECTED, NULL) == 2);
    CHECK(h_events_count_kind(second.events, QL_HOST_PEER_DISCONNECTED, NULL) == 1);
    CHECK(h_events_count_kind(second.events, QL_HOST_PEER_AUTHENTICATED, NULL) == 0);
    v_rec_free(rec);
    host_end(&second);
    host_end(&first);
}

/* A new host asked about: the greeting, then the question with its fingerprint, and nothing more
 * until the answer. No trust ends the session as closed here, with a wrong password never tried
 * on the host; trust lets the password through; a host whose key is given is not asked about. */
static void new_host_waits_for_the_person(void) {
    Host h;
    QlCore *viewer;
    VRec *rec;
    QlSession *s;
    char print[128];
    int connected, ask, end, auth, host_end_at;
    VEvent e;

    REQUIRE(host_start(&h));
    fingerprint_of(h.core, print, sizeof print);
    viewer = new_core();
    REQUIRE(viewer != NULL);

    /* Not trusted: a wrong password would have cost the host a failed attempt. */
    rec = v_rec_new();
    s = ql_session_connect(viewer, h.address, NULL, "no-es-la-buena", QL_MODE_CONTROL | QL_CONNECT_CONFIRM_NEW_HOST,
                           0, rec, v_callback);
    REQUIRE(s != NULL);
    connected = v_wait(rec, 0, QL_VIEWER_CONNECTED, WAIT);
    ask = v_wait(rec, 0, QL_VIEWER_CONFIRM_HOST, WAIT);
    REQUIRE(connected == 0 && ask == 1);
    CHECK_STR(v_get(rec, ask).text, print);
    CHECK(ql_session_confirm_host(s, false));
    end = v_wait(rec, ask, QL_VIEWER_DISCONNECTED, WAIT);
    REQUIRE(end == ask + 1);
    e = v_get(rec, end);
    CHECK(e.raw.code == QL_DISCONNECT_USER_CLOSED);
    CHECK(v_count_kind(rec, QL_VIEWER_AUTH) == 0);
    host_end_at = h_events_wait(h.events, 0, QL_HOST_PEER_DISCONNECTED, WAIT);
    REQUIRE(host_end_at >= 0);
    CHECK(h_events_get(h.events, host_end_at).code != QL_DISCONNECT_AUTH_FAILED);
    CHECK(h_events_count_kind(h.events, QL_HOST_PEER_AUTHENTICATED, NULL) == 0);
    CHECK(!ql_session_confirm_host(s, true)); /* ended: nothing waits */
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);

    /* Trusted: the password goes and the session starts. */
    rec = v_rec_new();
    s = ql_session_connect(viewer, h.address, NULL, h.password, QL_MODE_VIEW | QL_CONNECT_CONFIRM_NEW_HOST, 0, rec,
                           v_callback);
    REQUIRE(s != NULL);
    ask = v_wait(rec, 0, QL_VIEWER_CONFIRM_HOST, WAIT);
    REQUIRE(ask == 1);
    CHECK(ql_session_confirm_host(s, true));
    auth = v_wait(rec, ask, QL_VIEWER_AUTH, WAIT);
    REQUIRE(auth > ask);
    CHECK(v_get(rec, auth).raw.code == QL_AUTH_ACCEPTED);
    CHECK(v_wait(rec, auth, QL_VIEWER_STARTED, WAIT) > auth);
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);

    /* A key given is a host known: no question, straight in. */
    rec = v_rec_new();
    s = ql_session_connect(viewer, h.address, h.key, h.password, QL_MODE_VIEW | QL_CONNECT_CONFIRM_NEW_HOST, 0, rec,
                           v_callback);
    REQUIRE(s != NULL);
    CHECK(v_wait(rec, 0, QL_VIEWER_STARTED, WAIT) >= 0);
    CHECK(v_count_kind(rec, QL_VIEWER_CONFIRM_HOST) == 0);
    ql_session_free(s);
    v_rec_free(rec);

    /* An unknown flag is still an unknown mode. */
    CHECK(ql_session_connect(viewer, h.address, NULL, NULL, 0x200, 0, NULL, NULL) == NULL);
    CHECK(ql_session_confirm_host(NULL, true) == false);
    ql_core_free(viewer);
    host_end(&h);
}

void group_session_trust(void) {
    other_machine_on_the_port();
    new_host_waits_for_the_person();
}
