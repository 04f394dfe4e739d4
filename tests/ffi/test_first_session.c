/* The command-line host on a private X server, reached by a viewer of this process through the C
 * interface: the first session of a freshly started host shows the screen, and a host that fails
 * tells the viewer so. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "groups.h"
#include "harness.h"
#include "session_host.h"
#include "session_rec.h"

enum { WAIT = 60000 };

/* Reads the host's output until a line containing each of `first` and `second` (NULL: none) went
 * by, in any order; false when its output ended or went quiet first. */
static bool host_said(CliHost *host, const char *first, const char *second) {
    char line[512];
    bool seen_first = false, seen_second = second == NULL;
    while (!(seen_first && seen_second) && h_child_line(&host->child, "", line, sizeof line, WAIT)) {
        if (strstr(line, first) != NULL) seen_first = true;
        if (second != NULL && strstr(line, second) != NULL) seen_second = true;
    }
    return seen_first && seen_second;
}

static void start_host(CliHost *host, char *dir, size_t size) {
    char *argv[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"host", (char *)"--port",
                    (char *)"0", (char *)"--show-password", (char *)"--no-rendezvous", NULL};
    h_temp_dir(dir, size);
    REQUIRE(cli_host_start(host, argv));
}

static void stop_host(CliHost *host) {
    h_child_signal(&host->child, SIGTERM);
    h_child_wait(&host->child, WAIT);
}

/* Under ql_with_xvfb --resetting: an X server that resets whenever its last client leaves, as a
 * bare Xvfb does, so the host's greeting and its capture meet two generations of the server. The
 * first session and the one after it both start and show the 1280x800 screen. */
void group_cli_first_session(void) {
    char dir[600];
    CliHost host;
    QlCore *viewer;
    int round;

    REQUIRE(getenv("DISPLAY") != NULL);
    start_host(&host, dir, sizeof dir);
    /* The viewer is another machine: a client of this process on the host's X server would keep
     * it from resetting. */
    unsetenv("DISPLAY");
    viewer = new_core();
    REQUIRE(viewer != NULL);
    for (round = 0; round < 2; ++round) {
        VRec *rec = v_rec_new();
        QlSession *s = ql_session_connect(viewer, host.address, host.key, host.password, QL_MODE_CONTROL, 0, rec,
                                          v_callback);
        int size;
        REQUIRE(s != NULL);
        size = v_wait(rec, 0, QL_VIEWER_VIDEO_SIZE, WAIT);
        CHECK(size >= 0);
        if (size >= 0) {
            VEvent e = v_get(rec, size);
            CHECK(e.raw.code == 0 && e.raw.arg == 1280 && e.raw.height == 800);
            CHECK(v_wait_decoded(rec, size, false, WAIT) > size);
        }
        CHECK(v_count_kind(rec, QL_VIEWER_STARTED) == 1);
        CHECK(v_count_kind(rec, QL_VIEWER_DISCONNECTED) == 0);
        ql_session_free(s);
        /* The viewer left of its own accord; the host had nothing to complain about. */
        CHECK(host_said(&host, " se fue: cerró la sesión", NULL));
        v_check_every_event(rec);
        v_rec_free(rec);
    }
    ql_core_free(viewer);
    stop_host(&host);
}

/* Under ql_with_xvfb --screen 1280x800x16: a screen the capture cannot read, so the host fails
 * the session as it starts. The viewer is told that the host ran into an error (not that it
 * closed the session on purpose), and never that the session started. */
void group_cli_host_error(void) {
    char dir[600];
    CliHost host;
    QlCore *viewer;
    VRec *rec;
    QlSession *s;
    int ended;

    REQUIRE(getenv("DISPLAY") != NULL);
    start_host(&host, dir, sizeof dir);
    viewer = new_core();
    REQUIRE(viewer != NULL);
    rec = v_rec_new();
    s = ql_session_connect(viewer, host.address, host.key, host.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    ended = v_wait(rec, 0, QL_VIEWER_DISCONNECTED, WAIT);
    REQUIRE(ended >= 0);
    {
        VEvent e = v_get(rec, ended);
        CHECK(e.raw.code == QL_DISCONNECT_INTERNAL);
        CHECK(!e.has_text); /* the host's reason, not a failure of this side */
    }
    CHECK(v_count_kind(rec, QL_VIEWER_STARTED) == 0);
    CHECK(host_said(&host, "error en la conexión ", " se fue: error interno"));
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);
    ql_core_free(viewer);
    stop_host(&host);
}
