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
#include "session_host.h"

#ifndef QL_CLI
#error "QL_CLI must name quenlaris-cli"
#endif

enum { WAIT = 30000 };

/* Reads the host's lines up to the one starting with `prefix`; false when none came, or when a
 * line starting with `never` came first. */
static bool line_without(HChild *cli, const char *prefix, const char *never, char *line, size_t size) {
    while (h_child_line(cli, "", line, size, WAIT)) {
        if (strncmp(line, never, strlen(never)) == 0) {
            h_fail(__FILE__, __LINE__, "«%s» llegó antes de «%s»", line, prefix);
            return false;
        }
        if (strncmp(line, prefix, strlen(prefix)) == 0) return true;
    }
    return false;
}

void group_cli_host(void) {
    char dir[600], line[512], port_text[16], password[128], fp[64], fp_b[64], entered[128], left[160];
    HChild cli, peer, asking, wrong;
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
        /* Each line of an attempt names it, so two attempts of one viewer are told apart. */
        unsigned number = 0;
        char named[64];
        REQUIRE(h_child_line(&cli, "conexión ", line, sizeof line, WAIT));
        CHECK(sscanf(line, "conexión %u desde 127.0.0.1:", &number) == 1 && number != 0);
        snprintf(entered, sizeof entered, "visor %s entró", fp);
        CHECK(h_child_line(&cli, entered, line, sizeof line, WAIT));
        snprintf(named, sizeof named, "(conexión %u)", number);
        CHECK_CONTAINS(line, named);
    }
    CHECK(h_child_line(&peer, "started", line, sizeof line, WAIT));
    CHECK(peer_goodbye(&peer, line, sizeof line));

    /* A wrong password: the viewer leaves without having entered. */
    {
        const char *bad[] = {"--password", "no-es-la-buena", "--bind", "127.0.0.3", NULL};
        char fp_w[64];
        REQUIRE(peer_start(&wrong, (uint16_t)atoi(port_text), bad, fp_w, sizeof fp_w));
        snprintf(entered, sizeof entered, "visor %s entró", fp_w);
        snprintf(left, sizeof left, "visor %s se fue: no se autenticó", fp_w);
        CHECK(line_without(&cli, left, entered, line, sizeof line));
        h_child_line(&wrong, "end", line, sizeof line, WAIT);
        h_child_wait(&wrong, 10000);
    }

    /* A viewer without one is put to the person at the terminal, who says yes: it enters only
     * then. */
    REQUIRE(peer_start(&asking, (uint16_t)atoi(port_text), no_password, fp_b, sizeof fp_b));
    snprintf(entered, sizeof entered, "visor %s entró", fp_b);
    REQUIRE(line_without(&cli, "solicitud de acceso: ", entered, line, sizeof line));
    CHECK_CONTAINS(line, fp_b);
    CHECK_CONTAINS(line, "Visor de prueba");
    h_child_write(&cli, "s\n");
    CHECK(h_child_line(&cli, entered, line, sizeof line, WAIT));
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
    char *help[] = {(char *)QL_CLI, (char *)"--help", NULL};
    char *command_help[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"connect", (char *)"-h", NULL};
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

    /* Help asked for is output, status 0, before or after the command; bad usage shows it on
     * standard error only and exits 2. */
    REQUIRE(h_child_start(&cli, help));
    CHECK(h_child_line(&cli, "uso: quenlaris-cli", line, sizeof line, WAIT));
    CHECK(h_child_line(&cli, "  connect ", line, sizeof line, WAIT));
    status = h_child_wait(&cli, WAIT);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    REQUIRE(h_child_start(&cli, command_help));
    CHECK(h_child_line(&cli, "uso: quenlaris-cli", line, sizeof line, WAIT));
    status = h_child_wait(&cli, WAIT);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    REQUIRE(h_child_start(&cli, bad));
    CHECK(!h_child_line(&cli, "", line, sizeof line, WAIT));
    status = h_child_wait(&cli, WAIT);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

/* A PNG's size from its header; false when the file is not a PNG. */
static bool png_size(const char *path, uint32_t *width, uint32_t *height) {
    unsigned char head[24];
    FILE *f = fopen(path, "rb");
    size_t n;
    if (f == NULL) return false;
    n = fread(head, 1, sizeof head, f);
    fclose(f);
    if (n != sizeof head || memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0 || memcmp(head + 12, "IHDR", 4) != 0) return false;
    *width = (uint32_t)head[16] << 24 | (uint32_t)head[17] << 16 | (uint32_t)head[18] << 8 | head[19];
    *height = (uint32_t)head[20] << 24 | (uint32_t)head[21] << 16 | (uint32_t)head[22] << 8 | head[23];
    return true;
}

/* `connect` to `host` at a terminal (util-linux `script` gives it one), with the password on
 * standard input and `extra` options: waits for the first-contact question after the fingerprint,
 * answers `answer`, and reads up to the line starting with `then`. Its exit status, -1 when it did
 * not start or did not end normally. */
static int connect_at_terminal(CliHost *host, const char *viewer_dir, const char *extra, const char *answer,
                               const char *then) {
    char command[2048], line[512];
    char *tty_argv[] = {(char *)"/usr/bin/script", (char *)"-qec", command, (char *)"/dev/null", NULL};
    HChild viewer;
    int status;

    snprintf(command, sizeof command, "exec '%s' --config '%s' connect '%s' --password-stdin%s --seconds 120", QL_CLI,
             viewer_dir, host->address, extra);
    if (!h_child_start(&viewer, tty_argv)) return -1;
    h_child_write(&viewer, host->password);
    h_child_write(&viewer, "\n");
    CHECK(h_child_line(&viewer, "huella del anfitrión: ", line, sizeof line, WAIT));
    h_child_write(&viewer, answer);
    h_child_write(&viewer, "\n");
    CHECK(h_child_line(&viewer, "¿Es el equipo al que quieres conectar?", line, sizeof line, WAIT));
    CHECK(h_child_line(&viewer, then, line, sizeof line, WAIT));
    status = h_child_wait(&viewer, WAIT);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* `connect` against `host` on the private X server: the pinned key, the password from standard
 * input, and a snapshot of the screen. */
void group_cli_connect(void) {
    char host_dir[600], viewer_dir[600], line[512], snapshot[700], extra[720];
    CliHost host;
    HChild viewer;
    char *host_argv[] = {(char *)QL_CLI, (char *)"--config", host_dir, (char *)"host", (char *)"--port",
                         (char *)"0", (char *)"--show-password", (char *)"--no-rendezvous", NULL};
    char *viewer_argv[] = {(char *)QL_CLI, (char *)"--config", viewer_dir, (char *)"connect", host.address,
                           (char *)"--key", host.key, (char *)"--password-stdin", (char *)"--snapshot", snapshot,
                           (char *)"--seconds", (char *)"60", NULL};
    char *unpinned_argv[] = {(char *)QL_CLI, (char *)"--config", viewer_dir, (char *)"connect", host.address,
                             (char *)"--password-stdin", (char *)"--seconds", (char *)"1", NULL};
    char *lost_argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)"exec \"$0\" \"$@\" 2>&1", (char *)QL_CLI,
                         (char *)"--config", viewer_dir, (char *)"connect", host.address, (char *)"--key", host.key,
                         (char *)"--password-stdin", (char *)"--seconds", (char *)"120", NULL};
    uint32_t width = 0, height = 0;
    int status;

    REQUIRE(getenv("DISPLAY") != NULL);
    h_temp_dir(host_dir, sizeof host_dir);
    h_temp_dir(viewer_dir, sizeof viewer_dir);
    snprintf(snapshot, sizeof snapshot, "%s/pantalla.png", viewer_dir);
    REQUIRE(cli_host_start(&host, host_argv));

    REQUIRE(h_child_start(&viewer, viewer_argv));
    h_child_write(&viewer, host.password);
    h_child_write(&viewer, "\n");
    CHECK(h_child_line(&viewer, "huella del anfitrión: ", line, sizeof line, WAIT));
    CHECK_CONTAINS(line, host.fingerprint);
    CHECK(h_child_line(&viewer, "autenticación: aceptada", line, sizeof line, WAIT));
    CHECK(h_child_line(&viewer, "pantalla 0: 1280x800", line, sizeof line, WAIT));
    CHECK(h_child_line(&viewer, "captura ", line, sizeof line, 60000));
    status = h_child_wait(&viewer, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(png_size(snapshot, &width, &height));
    CHECK(width == 1280 && height == 800);

    /* Without a key: the key it met, to pin next time. */
    REQUIRE(h_child_start(&viewer, unpinned_argv));
    h_child_write(&viewer, host.password);
    h_child_write(&viewer, "\n");
    CHECK(h_child_line(&viewer, "la clave del anfitrión no se comprobó", line, sizeof line, WAIT));
    CHECK_CONTAINS(line, host.key);
    CHECK(h_child_line(&viewer, "sesión cerrada", line, sizeof line, WAIT));
    status = h_child_wait(&viewer, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    /* At a terminal a host met for the first time is asked about after its fingerprint: "n"
     * leaves without sending anything, "s" goes in until the first picture is written. */
    CHECK(connect_at_terminal(&host, viewer_dir, "", "n", "quenlaris-cli: no se conectó") == 1);
    snprintf(extra, sizeof extra, " --snapshot '%s/terminal.png'", viewer_dir);
    CHECK(connect_at_terminal(&host, viewer_dir, extra, "s", "autenticación: aceptada") == 0);

    /* The host vanishes mid-session: the link is lost, said in the app's words (on stderr, read
     * here through the shell). */
    REQUIRE(h_child_start(&viewer, lost_argv));
    h_child_write(&viewer, host.password);
    h_child_write(&viewer, "\n");
    CHECK(h_child_line(&viewer, "autenticación: aceptada", line, sizeof line, WAIT));
    h_child_signal(&host.child, SIGKILL);
    h_child_wait(&host.child, WAIT);
    CHECK(h_child_line(&viewer, "quenlaris-cli: fin: ", line, sizeof line, 60000));
    CHECK_CONTAINS(line, "fin: Se perdió la conexión con el otro equipo.");
    status = h_child_wait(&viewer, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1);
}
