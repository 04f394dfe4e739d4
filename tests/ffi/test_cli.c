/* quenlaris-cli as a person or a service runs it. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "groups.h"
#include "harness.h"
#include "peer.h"

#ifndef QL_CLI
#error "QL_CLI must name quenlaris-cli"
#endif

enum { WAIT = 30000 };

void group_cli_host(void) {
    char dir[600], line[512], port_text[16], password[128], fp[64], fp_b[64];
    HChild cli, peer, asking;
    char *argv[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"host", (char *)"--port", (char *)"0",
                    (char *)"--show-password", NULL};
    const char *no_password[] = {"--no-password", NULL};
    const char *with_password[3];
    int status;

    HChild rendezvous;
    char state[700], server[64];
    int rendezvous_port;

    /* Reachable by ID too, through a rendezvous server on loopback. */
    h_temp_dir(state, sizeof state);
    strcat(state, "/bindings.json");
    rendezvous_port = rendezvous_server_start(&rendezvous, 0, state);
    REQUIRE(rendezvous_port > 0);
    snprintf(server, sizeof server, "127.0.0.1:%d", rendezvous_port);
    setenv("QUENLARIS_RENDEZVOUS", server, 1);
    setenv("QUENLARIS_OUTBOUND_PROBE", "127.0.0.1:80", 1);

    h_temp_dir(dir, sizeof dir);
    REQUIRE(h_child_start(&cli, argv));
    REQUIRE(h_child_line(&cli, "Puerto: ", line, sizeof line, WAIT));
    snprintf(port_text, sizeof port_text, "%.15s", line + strlen("Puerto: "));
    REQUIRE(h_child_line(&cli, "Contraseña de sesión: ", line, sizeof line, WAIT));
    snprintf(password, sizeof password, "%.127s", line + strlen("Contraseña de sesión: "));
    REQUIRE(h_child_line(&cli, "ID: ", line, sizeof line, WAIT));
    CHECK(strlen(line) == strlen("ID: 123 456 789"));

    /* A viewer with the password is let in. */
    with_password[0] = "--password";
    with_password[1] = password;
    with_password[2] = NULL;
    REQUIRE(peer_start(&peer, (uint16_t)atoi(port_text), with_password, fp, sizeof fp));
    {
        char expected[128];
        snprintf(expected, sizeof expected, "visor %s autenticado", fp);
        CHECK(h_child_line(&cli, expected, line, sizeof line, WAIT));
    }
    CHECK(h_child_line(&peer, "started", line, sizeof line, WAIT));
    CHECK(peer_goodbye(&peer, line, sizeof line));

    /* A viewer without one is put to the person at the terminal, who says yes. */
    REQUIRE(peer_start(&asking, (uint16_t)atoi(port_text), no_password, fp_b, sizeof fp_b));
    REQUIRE(h_child_line(&cli, "solicitud de acceso: ", line, sizeof line, WAIT));
    CHECK_CONTAINS(line, fp_b);
    CHECK_CONTAINS(line, "Visor de prueba");
    h_child_write(&cli, "s\n");
    CHECK(h_child_line(&asking, "started", line, sizeof line, WAIT));

    /* SIGTERM ends it cleanly. */
    h_child_signal(&cli, SIGTERM);
    CHECK(h_child_line(&cli, "anfitrión detenido", line, sizeof line, WAIT));
    status = h_child_wait(&cli, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(h_child_line(&asking, "end", line, sizeof line, WAIT));
    h_child_wait(&asking, 10000);
    rendezvous_server_stop(&rendezvous);
}

void group_cli_info(void) {
    char dir[600], line[512], fp[64];
    HChild cli;
    char *argv[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"info", NULL};
    char *set_off[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"set", (char *)"direct", (char *)"off", NULL};
    char *host[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"host", (char *)"--port", (char *)"0", NULL};
    char *bad[] = {(char *)QL_CLI, (char *)"set", (char *)"direct", (char *)"quizá", NULL};
    QlCore *core;
    char *expected;
    int status;

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    expected = ql_core_fingerprint(core);
    ql_core_free(core);
    REQUIRE(h_child_start(&cli, argv));
    CHECK(h_child_line(&cli, "Huella: ", line, sizeof line, WAIT));
    snprintf(fp, sizeof fp, "%.63s", line + strlen("Huella: "));
    CHECK_STR(fp, expected);
    CHECK(h_child_line(&cli, "Conexiones directas: sí", line, sizeof line, WAIT));
    status = h_child_wait(&cli, WAIT);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ql_string_free(expected);

    /* Direct connections off: the host refuses to start and exits 1. */
    REQUIRE(h_child_start(&cli, set_off));
    status = h_child_wait(&cli, WAIT);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    REQUIRE(h_child_start(&cli, host));
    status = h_child_wait(&cli, WAIT);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 1);

    /* Bad usage exits 2. */
    REQUIRE(h_child_start(&cli, bad));
    status = h_child_wait(&cli, WAIT);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}
