/* Trusting the rendezvous server through the C interface: no server given means nothing dialled
 * and a plain text; a server pinned by the fingerprint quenlaris-rendezvous prints refuses another
 * key naming both fingerprints, and registers with the right one. Real server programs on
 * loopback. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "groups.h"
#include "harness.h"

#ifndef QL_CLI
#error "QL_CLI must name quenlaris-cli"
#endif
#ifndef QL_RENDEZVOUS_SERVER
#error "QL_RENDEZVOUS_SERVER must name quenlaris-rendezvous"
#endif

enum { WAIT = 30000 };

static const char kNoServer[] = "No hay ningún servidor de encuentro configurado";
static const char kPrinted[] = "quenlaris-rendezvous: huella de la clave TLS (SHA-256): ";

/* The server program on 127.0.0.1:port (0: any) with a key of its own; its port, and the
 * fingerprint it printed into `pin` (65 bytes). */
static int pinned_server_start(HChild *child, int port, const char *state, char *pin) {
    char listen[64], line[256];
    char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)"exec \"$0\" \"$@\" 2>&1", (char *)QL_RENDEZVOUS_SERVER,
                    (char *)"--listen", listen, (char *)"--no-relay", (char *)"--state", (char *)state, NULL};
    snprintf(listen, sizeof listen, "127.0.0.1:%d", port);
    if (!h_child_start(child, argv)) return 0;
    if (!h_child_line(child, kPrinted, line, sizeof line, WAIT)) return 0;
    snprintf(pin, 65, "%.64s", line + strlen(kPrinted));
    if (strlen(pin) != 64) return 0;
    if (!h_child_line(child, "rendezvous=127.0.0.1:", line, sizeof line, WAIT)) return 0;
    return atoi(line + strlen("rendezvous=127.0.0.1:"));
}

static void server_stop(HChild *child) {
    h_child_signal(child, SIGTERM);
    CHECK(h_child_wait(child, WAIT) == 0);
}

/* Without a server: nothing starts, nothing is dialled, and both calls say why the same way. */
static void without_server(void) {
    char dir[600], *text;
    QlCore *core;
    HEvents *events = h_events_new();

    unsetenv("QUENLARIS_RENDEZVOUS");
    text = ql_rendezvous_default_server();
    if (text != NULL) {
        /* A build with a server of its own: there is always one. */
        ql_string_free(text);
        h_events_free(events);
        return;
    }
    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    CHECK(!ql_rendezvous_has_server(NULL));
    CHECK(!ql_rendezvous_has_server(core));
    CHECK(!ql_rendezvous_start(core, events, h_events_callback));
    CHECK_PREFIX(ql_last_error(), kNoServer);
    CHECK_CONTAINS(ql_last_error(), "quenlaris-cli set server");
    CHECK(ql_session_connect_by_id(core, 123456789, NULL, QL_MODE_CONTROL, NULL, NULL) == NULL);
    CHECK_PREFIX(ql_last_error(), kNoServer);
    h_sleep_ms(300);
    CHECK(h_events_count(events) == 0);
    /* An empty stored server is none as well; the environment's counts. */
    CHECK(ql_rendezvous_set_server(core, ""));
    CHECK(!ql_rendezvous_has_server(core));
    setenv("QUENLARIS_RENDEZVOUS", "127.0.0.1:9", 1);
    CHECK(ql_rendezvous_has_server(core));
    unsetenv("QUENLARIS_RENDEZVOUS");
    ql_core_free(core);
    h_events_free(events);
}

/* The one written form of a server and its pin, in each place it is given. */
static void server_texts(void) {
    static const char upper[] = "AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12";
    static const char lower[] = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
    char dir[600], given[200], want[200], *text;
    QlCore *core;
    size_t i;
    static const struct {
        const char *text;
        const char *error; /* NULL: accepted */
    } cases[] = {
        {"127.0.0.1:9000 ab12", "«ab12» no es un servidor válido"},
        {"127.0.0.1:9000 ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12", "no es una huella válida"},
        {"ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12", "no sigue a ningún servidor"},
        {"a:1 b:2", "nombra más de un servidor"},
        {"sin-puerto", "no es un servidor válido"},
    };

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        CHECK(!ql_rendezvous_set_server(core, cases[i].text));
        CHECK_CONTAINS(ql_last_error(), cases[i].error);
        /* Checked without a core: the same refusal. */
        CHECK(!ql_rendezvous_server_check(cases[i].text));
        CHECK_CONTAINS(ql_last_error(), cases[i].error);
    }
    CHECK(ql_rendezvous_server(core) == NULL);
    /* Kept lowercased with one blank before the pin. */
    snprintf(given, sizeof given, "  Encuentro.Example:9000 \t %s ", upper);
    snprintf(want, sizeof want, "encuentro.example:9000 %s", lower);
    CHECK(ql_rendezvous_server_check(given));
    CHECK(ql_rendezvous_server_check(NULL));
    REQUIRE(ql_rendezvous_set_server(core, given));
    text = ql_rendezvous_server(core);
    CHECK_STR(text, want);
    ql_string_free(text);
    /* Extra servers: each may carry its own pin; a pin follows its server. */
    snprintf(given, sizeof given, "otro.example:9000 %s, tercero.example:9001", upper);
    CHECK(ql_rendezvous_extra_servers_check(given));
    REQUIRE(ql_rendezvous_set_extra_servers(core, given));
    text = ql_rendezvous_extra_servers(core);
    snprintf(want, sizeof want, "\"servidor\":\"otro.example:9000 %s\"", lower);
    CHECK_CONTAINS(text, want);
    CHECK_CONTAINS(text, "\"servidor\":\"tercero.example:9001\"");
    ql_string_free(text);
    ql_core_free(core);
}

/* A server with another key than the pinned one (another server's): refused, naming both
 * fingerprints, on the main server and on an extra one; its own pin registers. */
static void pinned_server(void) {
    char dir[600], state[700], first[65], second[65], other_pin[65], server[200], wanted[300], *text;
    HChild old_server, new_server, extra;
    HEvents *events;
    QlCore *core;
    int port, extra_port, i, registered;

    setenv("QUENLARIS_OUTBOUND_PROBE", "127.0.0.1:80", 1);
    h_temp_dir(state, sizeof state);
    strcat(state, "/bindings.json");
    REQUIRE(pinned_server_start(&old_server, 0, state, first) > 0);
    server_stop(&old_server);
    h_temp_dir(state, sizeof state);
    strcat(state, "/bindings.json");
    port = pinned_server_start(&new_server, 0, state, second);
    REQUIRE(port > 0);
    REQUIRE(strcmp(first, second) != 0);

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    snprintf(server, sizeof server, "127.0.0.1:%d %s", port, first);
    REQUIRE(ql_rendezvous_set_server(core, server));
    events = h_events_new();
    REQUIRE(ql_rendezvous_start(core, events, h_events_callback));
    i = h_events_wait(events, 0, QL_HOST_RENDEZVOUS_DISCONNECTED, WAIT);
    REQUIRE(i >= 0);
    snprintf(wanted, sizeof wanted, "el servidor de encuentro presentó otra clave que la fijada (esperada %s, presentada %s)",
             first, second);
    CHECK_PREFIX(h_events_get(events, i).text, wanted);
    CHECK(h_events_count_kind(events, QL_HOST_RENDEZVOUS_REGISTERED, NULL) == 0);
    CHECK(ql_rendezvous_device_id(core) == 0);

    /* The right pin: registered. */
    snprintf(server, sizeof server, "127.0.0.1:%d %s", port, second);
    REQUIRE(ql_rendezvous_set_server(core, server));
    i = h_events_count(events);
    REQUIRE(ql_rendezvous_start(core, events, h_events_callback));
    registered = h_events_wait(events, i, QL_HOST_RENDEZVOUS_REGISTERED, WAIT);
    CHECK(registered >= i);

    /* An extra server with another pin than its key's: its row says so with both fingerprints. */
    h_temp_dir(state, sizeof state);
    strcat(state, "/bindings.json");
    extra_port = pinned_server_start(&extra, 0, state, other_pin);
    REQUIRE(extra_port > 0);
    snprintf(server, sizeof server, "127.0.0.1:%d %s", extra_port, first);
    REQUIRE(ql_rendezvous_set_extra_servers(core, server));
    snprintf(wanted, sizeof wanted, "(esperada %s, presentada %s)", first, other_pin);
    text = NULL;
    for (i = 0; i < 150; ++i) {
        ql_string_free(text);
        text = ql_rendezvous_extra_servers(core);
        if (text != NULL && strstr(text, wanted) != NULL) break;
        h_sleep_ms(100);
    }
    CHECK_CONTAINS(text, wanted);
    CHECK_CONTAINS(text, "\"estado\":\"sin_conexion\"");
    ql_string_free(text);
    /* Its own pin: registered there as well. */
    snprintf(server, sizeof server, "127.0.0.1:%d %s", extra_port, other_pin);
    REQUIRE(ql_rendezvous_set_extra_servers(core, server));
    text = NULL;
    for (i = 0; i < 150; ++i) {
        ql_string_free(text);
        text = ql_rendezvous_extra_servers(core);
        if (text != NULL && strstr(text, "\"estado\":\"registrado\"") != NULL) break;
        h_sleep_ms(100);
    }
    CHECK_CONTAINS(text, "\"estado\":\"registrado\"");
    ql_string_free(text);

    ql_core_free(core);
    h_events_free(events);
    server_stop(&extra);
    server_stop(&new_server);
}

/* The command line: the server and its pin as two arguments, and a host without any server
 * saying once why it has no ID. */
static void command_line(void) {
    static const char pin[] = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
    char dir[600], line[1024], *text;
    HChild cli;
    int status, said = 0;
    char *set[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"set", (char *)"server", (char *)"Rdv.Example:9000",
                   (char *)pin, NULL};
    char *clear[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"set", (char *)"server", (char *)"--clear", NULL};
    char *host[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"host", (char *)"--port", (char *)"0", NULL};
    QlCore *core;

    h_temp_dir(dir, sizeof dir);
    REQUIRE(h_child_start(&cli, set));
    CHECK(h_child_line(&cli, "servidor de conexión por ID: ", line, sizeof line, WAIT));
    CHECK_STR(line, "servidor de conexión por ID: rdv.example:9000 "
                    "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12");
    status = h_child_wait(&cli, WAIT);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    text = ql_rendezvous_server(core);
    CHECK_STR(text, "rdv.example:9000 ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12");
    ql_string_free(text);
    ql_core_free(core);
    REQUIRE(h_child_start(&cli, clear));
    status = h_child_wait(&cli, WAIT);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    text = ql_rendezvous_default_server();
    if (text == NULL) {
        unsetenv("QUENLARIS_RENDEZVOUS");
        REQUIRE(h_child_start(&cli, host));
        /* Up to the line that follows the start of rendezvous, then to the end after Ctrl+C. */
        while (h_child_line(&cli, "", line, sizeof line, WAIT)) {
            if (strstr(line, kNoServer) != NULL) ++said;
            if (strncmp(line, "Esperando visores", 17) == 0) break;
        }
        h_child_signal(&cli, SIGINT);
        while (h_child_line(&cli, "", line, sizeof line, WAIT)) {
            if (strstr(line, kNoServer) != NULL) ++said;
        }
        CHECK(said == 1);
        status = h_child_wait(&cli, WAIT);
        CHECK(WIFEXITED(status));
    }
    ql_string_free(text);
}

void group_rendezvous_trust(void) {
    without_server();
    server_texts();
    command_line();
    pinned_server();
}
