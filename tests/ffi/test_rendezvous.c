/* Rendezvous by device ID through the C interface, against the real server program on loopback. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "groups.h"
#include "harness.h"

#ifndef QL_RENDEZVOUS_SERVER
#error "QL_RENDEZVOUS_SERVER must name quenlaris-rendezvous"
#endif

enum { WAIT = 30000 };

/* The server program on 127.0.0.1:port (0: any), its log merged into its output; its port. */
int rendezvous_server_start(HChild *child, int port, const char *state) {
    char listen[64], line[256];
    char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)"exec \"$0\" \"$@\" 2>&1", (char *)QL_RENDEZVOUS_SERVER,
                    (char *)"--listen", listen, (char *)"--no-relay", (char *)"--state", (char *)state, NULL};
    snprintf(listen, sizeof listen, "127.0.0.1:%d", port);
    if (!h_child_start(child, argv)) return 0;
    if (!h_child_line(child, "rendezvous=127.0.0.1:", line, sizeof line, WAIT)) return 0;
    return atoi(line + strlen("rendezvous=127.0.0.1:"));
}

void rendezvous_server_stop(HChild *child) {
    h_child_signal(child, SIGTERM);
    CHECK(h_child_wait(child, WAIT) == 0);
}

static void point_at(int port) {
    char server[64];
    snprintf(server, sizeof server, "127.0.0.1:%d", port);
    setenv("QUENLARIS_RENDEZVOUS", server, 1);
}

/* Replaces the first `from` in the settings file of `dir` with `to`. */
static void edit_settings(const char *dir, const char *from, const char *to) {
    char path[700], *text, *at, *out;
    snprintf(path, sizeof path, "%s/settings.json", dir);
    text = h_read_file(path);
    if (text == NULL) {
        h_fail(__FILE__, __LINE__, "no settings file");
        return;
    }
    at = strstr(text, from);
    CHECK(at != NULL);
    if (at != NULL) {
        out = malloc(strlen(text) + strlen(to) + 1);
        memcpy(out, text, (size_t)(at - text));
        strcpy(out + (at - text), to);
        strcat(out, at + strlen(from));
        h_write_file(path, out);
        free(out);
    }
    free(text);
}

/* A core on a new folder whose settings file exists (a setting saved). */
static QlCore *core_in(char *dir, size_t size) {
    QlCore *core;
    h_temp_dir(dir, size);
    core = ql_core_new(dir);
    if (core != NULL) CHECK(ql_host_set_allow_passwordless(core, true));
    return core;
}

static bool every_null_core_fails(void) {
    bool ok = true;
    uint32_t one = 123456789;
    char *text;
    ok = ok && !ql_rendezvous_start(NULL, NULL, h_events_callback);
    ok = ok && strcmp(ql_last_error(), "el núcleo es nulo") == 0;
    ok = ok && ql_rendezvous_device_id(NULL) == 0;
    ok = ok && ql_rendezvous_is_online(NULL, one) == -1;
    ok = ok && !ql_rendezvous_query_presence(NULL, &one, 1);
    ql_rendezvous_reconnect(NULL);
    ql_rendezvous_retry_now(NULL);
    ok = ok && ql_rendezvous_server(NULL) == NULL;
    ok = ok && !ql_rendezvous_set_server(NULL, "x:1");
    ok = ok && ql_rendezvous_extra_servers(NULL) == NULL;
    ok = ok && !ql_rendezvous_set_extra_servers(NULL, "x:1");
    ok = ok && strcmp(ql_last_error(), "el núcleo es nulo") == 0;
    /* None unless the build has one, and then with port 9000. */
    text = ql_rendezvous_default_server();
    ok = ok && (text == NULL || (strlen(text) > 5 && strcmp(text + strlen(text) - 5, ":9000") == 0));
    ql_string_free(text);
    return ok;
}

/* Registration, the ID in the settings before its event, reconnection, the server gone and back,
 * presence, the report and teardown while registered. */
void group_rendezvous(void) {
    char dir[600], state[700], path[800], id_text[32], *settings, *report;
    HChild server;
    HEvents *events;
    QlCore *core;
    int port, i, registered, lost, mark;
    uint32_t id, asked[3] = {5, 123456789, 1000000000}, bad;
    HEvent ev;
    char line[512];

    CHECK(every_null_core_fails());
    setenv("QUENLARIS_OUTBOUND_PROBE", "127.0.0.1:80", 1);
    setenv("SPDLOG_LEVEL", "debug", 1);
    h_temp_dir(state, sizeof state);
    strcat(state, "/bindings.json");
    port = rendezvous_server_start(&server, 0, state);
    REQUIRE(port > 0);
    point_at(port);

    core = core_in(dir, sizeof dir);
    REQUIRE(core != NULL);
    /* A stored ID outside the range is not offered. */
    ql_core_free(core);
    edit_settings(dir, "\"device_id\": null", "\"device_id\": 12345");
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    report = ql_diagnostics_report(core);
    CHECK_CONTAINS(report, "Servidor: sin conexión por ID arrancada\n");
    CHECK(strstr(report, "ID: ") == NULL);
    ql_string_free(report);
    CHECK(ql_rendezvous_server(core) == NULL);
    CHECK(ql_rendezvous_device_id(core) == 0);

    events = h_events_new();
    REQUIRE(ql_rendezvous_start(core, events, h_events_callback));
    CHECK(ql_rendezvous_device_id(core) == 0);
    CHECK(!ql_rendezvous_start(core, events, h_events_callback));
    CHECK_STR(ql_last_error(), "el rendezvous ya está en marcha");
    registered = h_events_wait(events, 0, QL_HOST_RENDEZVOUS_REGISTERED, WAIT);
    REQUIRE(registered >= 0);
    CHECK(registered == 0); /* no kind 5 right after the start */
    ev = h_events_get(events, registered);
    id = ev.code;
    CHECK(id >= 100000000u && id <= 999999999u && id != 12345u);
    CHECK(ql_rendezvous_device_id(core) == id);
    CHECK(!ev.caller_thread);
    /* The ID was on disk when the event came (the recorder's copy of the file is not needed: the
     * settings are saved before the event, so reading them now must show it). */
    snprintf(path, sizeof path, "%s/settings.json", dir);
    settings = h_read_file(path);
    snprintf(id_text, sizeof id_text, "\"device_id\": %u", id);
    CHECK_CONTAINS(settings, id_text);
    free(settings);
    report = ql_diagnostics_report(core);
    CHECK_CONTAINS(report, "registrado\n");
    ql_string_free(report);

    /* Reconnect: kind 5 on this thread, then the same ID again. */
    mark = h_events_count(events);
    ql_rendezvous_reconnect(core);
    i = h_events_wait(events, mark, QL_HOST_RENDEZVOUS_CONNECTING, 0);
    REQUIRE(i >= 0);
    CHECK(h_events_get(events, i).caller_thread);
    i = h_events_wait(events, i, QL_HOST_RENDEZVOUS_REGISTERED, WAIT);
    REQUIRE(i >= 0);
    CHECK(h_events_get(events, i).code == id);

    /* Presence: only the valid ID is asked about (with the own one); the own ID is online. */
    CHECK(ql_rendezvous_query_presence(core, asked, 3));
    {
        char want[128];
        snprintf(want, sizeof want, "presencia pedida por %u: [123456789, %u]", id, id);
        /* The server's log lines are read until the query shows up. */
        {
            bool seen = false;
            int64_t end = h_now_ms() + WAIT;
            while (!seen && h_now_ms() < end) {
                if (!h_child_line(&server, "", line, sizeof line, 1000)) continue;
                if (strstr(line, want) != NULL) seen = true;
            }
            CHECK(seen);
        }
    }
    for (i = 0; i < 300 && ql_rendezvous_is_online(core, id) != 1; ++i) h_sleep_ms(10);
    CHECK(ql_rendezvous_is_online(core, id) == 1);
    CHECK(ql_rendezvous_is_online(core, 123456789) == 0);
    CHECK(!ql_rendezvous_query_presence(core, NULL, 3));
    CHECK(!ql_rendezvous_query_presence(core, asked, 0));
    bad = 5;
    CHECK(!ql_rendezvous_query_presence(core, &bad, 1));
    CHECK(ql_rendezvous_is_online(core, 99999999) == -1);
    CHECK_STR(ql_last_error(), "el rendezvous ya está en marcha"); /* untouched */

    /* The server goes: the connection is lost, then attempts fail with growing counts. */
    mark = h_events_count(events);
    rendezvous_server_stop(&server);
    lost = h_events_wait_text(events, mark, QL_HOST_RENDEZVOUS_DISCONNECTED, "se perdió la conexión con el servidor",
                              WAIT);
    REQUIRE(lost >= 0);
    CHECK(h_events_get(events, lost).code == 0);
    i = h_events_wait(events, lost + 1, QL_HOST_RENDEZVOUS_DISCONNECTED, WAIT);
    REQUIRE(i >= 0);
    CHECK(h_events_get(events, i).code == 1);
    i = h_events_wait(events, i + 1, QL_HOST_RENDEZVOUS_DISCONNECTED, WAIT);
    REQUIRE(i >= 0);
    CHECK(h_events_get(events, i).code == 2);
    report = ql_diagnostics_report(core);
    CHECK_CONTAINS(report, " intentos)\n");
    CHECK_CONTAINS(report, "Servidor: 127.0.0.1:");
    ql_string_free(report);

    /* Back on the same port: registered again under the same ID. */
    REQUIRE(rendezvous_server_start(&server, port, state) == port);
    mark = h_events_count(events);
    ql_rendezvous_retry_now(core);
    i = h_events_wait(events, mark, QL_HOST_RENDEZVOUS_REGISTERED, WAIT);
    REQUIRE(i >= 0);
    CHECK(h_events_get(events, i).code == id);

    /* Freed while registered: nothing arrives afterwards. */
    ql_core_free(core);
    mark = h_events_count(events);
    h_sleep_ms(300);
    CHECK(h_events_count(events) == mark);
    h_events_free(events);
    rendezvous_server_stop(&server);
}

/* The server setting, a locked profile, extra servers and the report while registering. */
void group_rendezvous_servers(void) {
    char dir[600], state[700], state_b[700], server_text[64], extra_text[64], profile[256], *text;
    HChild server, extra;
    HEvents *events;
    QlCore *core;
    int port, extra_port, i;
    uint32_t id;
    char *report;

    setenv("QUENLARIS_OUTBOUND_PROBE", "127.0.0.1:80", 1);
    h_temp_dir(state, sizeof state);
    strcat(state, "/a.json");
    h_temp_dir(state_b, sizeof state_b);
    strcat(state_b, "/b.json");
    port = rendezvous_server_start(&server, 0, state);
    REQUIRE(port > 0);
    extra_port = rendezvous_server_start(&extra, 0, state_b);
    REQUIRE(extra_port > 0);
    unsetenv("QUENLARIS_RENDEZVOUS");
    snprintf(server_text, sizeof server_text, "127.0.0.1:%d", port);
    snprintf(extra_text, sizeof extra_text, "127.0.0.1:%d", extra_port);

    /* The stored server. */
    core = core_in(dir, sizeof dir);
    REQUIRE(core != NULL);
    ql_core_free(core);
    {
        char stored[96];
        snprintf(stored, sizeof stored, "\"rendezvous_addr\": \"%s\"", server_text);
        edit_settings(dir, "\"rendezvous_addr\": null", stored);
    }
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    text = ql_rendezvous_server(core);
    CHECK_STR(text, server_text);
    ql_string_free(text);

    /* While first registering: no ID yet, connecting (the server stopped answering: paused). */
    h_child_signal(&server, SIGSTOP);
    events = h_events_new();
    REQUIRE(ql_rendezvous_start(core, events, h_events_callback));
    report = ql_diagnostics_report(core);
    CHECK_CONTAINS(report, "sin ID todavía\n");
    CHECK_CONTAINS(report, " — conectando\n");
    ql_string_free(report);
    h_child_signal(&server, SIGCONT);
    i = h_events_wait(events, 0, QL_HOST_RENDEZVOUS_REGISTERED, WAIT);
    REQUIRE(i >= 0);
    id = h_events_get(events, i).code;

    /* Extra servers: refused text, then one that registers under the same ID, then none. */
    CHECK(!ql_rendezvous_set_extra_servers(core, "no-port"));
    CHECK_STR(ql_last_error(),
              "«no-port» no es un servidor válido: escríbelo como servidor:puerto (p. ej. rendezvous.ejemplo.org:9000).");
    text = ql_rendezvous_extra_servers(core);
    CHECK_STR(text, "[]");
    ql_string_free(text);
    REQUIRE(ql_rendezvous_set_extra_servers(core, extra_text));
    {
        char want[256];
        bool registered = false;
        snprintf(want, sizeof want, "[{\"error\":null,\"estado\":\"registrado\",\"id\":%u,\"servidor\":\"%s\"}]", id,
                 extra_text);
        for (i = 0; i < 1000 && !registered; ++i) {
            text = ql_rendezvous_extra_servers(core);
            if (text != NULL && strcmp(text, want) == 0) registered = true;
            else if (i == 0) CHECK_CONTAINS(text, "\"estado\":\"conectando\"");
            ql_string_free(text);
            if (!registered) h_sleep_ms(10);
        }
        CHECK(registered);
    }
    /* The main server by another name is no extra either: found once resolved, before it
     * registers (the main registration is never knocked off), and no longer shown. */
    {
        char list[160], want[256];
        int mark = h_events_count(events);
        bool dropped = false;
        snprintf(list, sizeof list, "localhost:%d, %s", port, extra_text);
        REQUIRE(ql_rendezvous_set_extra_servers(core, list));
        snprintf(want, sizeof want, "[{\"error\":null,\"estado\":\"registrado\",\"id\":%u,\"servidor\":\"%s\"}]", id,
                 extra_text);
        for (i = 0; i < 1000 && !dropped; ++i) {
            text = ql_rendezvous_extra_servers(core);
            dropped = text != NULL && strcmp(text, want) == 0;
            ql_string_free(text);
            if (!dropped) h_sleep_ms(10);
        }
        CHECK(dropped);
        CHECK(h_events_wait(events, mark, QL_HOST_RENDEZVOUS_DISCONNECTED, 0) < 0);
        CHECK(h_events_wait(events, mark, QL_HOST_RENDEZVOUS_CONNECTING, 0) < 0);
    }
    CHECK(ql_rendezvous_set_extra_servers(core, NULL));
    text = ql_rendezvous_extra_servers(core);
    CHECK_STR(text, "[]");
    ql_string_free(text);

    /* A locked profile fixing the stored server (written while no core runs). */
    ql_core_free(core);
    h_events_free(events);
    snprintf(profile, sizeof profile,
             "\"profile\": {\"name\": \"p\", \"server\": \"%s\", \"locked\": true, \"signature\": \"\"}", server_text);
    edit_settings(dir, "\"profile\": null", profile);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    events = h_events_new();
    REQUIRE(ql_rendezvous_start(core, events, h_events_callback));
    i = h_events_wait(events, 0, QL_HOST_RENDEZVOUS_REGISTERED, WAIT);
    REQUIRE(i >= 0);
    CHECK(h_events_get(events, i).code == id);

    /* The locked server: another value refused, the stored one accepted (saved, rendezvous
     * stopped). */
    CHECK(!ql_rendezvous_set_server(core, "otro.example:9000"));
    CHECK_STR(ql_last_error(), "El servidor de conexión de este equipo lo fija su configuración y no se puede cambiar.");
    CHECK(!ql_rendezvous_set_server(core, NULL));
    CHECK(ql_rendezvous_device_id(core) == id);
    CHECK(ql_rendezvous_set_server(core, server_text));
    CHECK(ql_rendezvous_device_id(core) == 0);
    text = ql_rendezvous_extra_servers(core);
    CHECK_STR(text, "[]");
    ql_string_free(text);
    ql_core_free(core);
    h_events_free(events);

    /* Without a profile: a new server is stored, null clears it. */
    core = core_in(dir, sizeof dir);
    REQUIRE(core != NULL);
    CHECK(ql_rendezvous_set_server(core, "a.example:9000"));
    text = ql_rendezvous_server(core);
    CHECK_STR(text, "a.example:9000");
    ql_string_free(text);
    CHECK(ql_rendezvous_set_server(core, NULL));
    CHECK(ql_rendezvous_server(core) == NULL);
    /* Extra servers stored while not running show as disconnected. */
    REQUIRE(ql_rendezvous_set_extra_servers(core, "B.example:1, b.example:1"));
    text = ql_rendezvous_extra_servers(core);
    CHECK_STR(text, "[{\"error\":null,\"estado\":\"sin_conexion\",\"id\":null,\"servidor\":\"b.example:1\"}]");
    ql_string_free(text);
    ql_core_free(core);

    rendezvous_server_stop(&server);
    rendezvous_server_stop(&extra);
}
