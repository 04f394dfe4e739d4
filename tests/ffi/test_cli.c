/* quenlaris-cli as a person or a service runs it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "groups.h"
#include "harness.h"
#include "peer.h"
#include "session_host.h"
#include "session_rec.h"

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

/* Whether the folder holds nothing at all. */
static bool empty_dir(const char *path) {
    DIR *dir = opendir(path);
    struct dirent *entry;
    bool empty = dir != NULL;
    while (dir != NULL && (entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = false;
    }
    if (dir != NULL) closedir(dir);
    return empty;
}

/* A usage error (status 2) or a value the core would refuse (status 1, its reason said) ends the
 * program before anything is created: no settings folder, no identity, no log in a home of its
 * own. */
static void bad_arguments_leave_no_trace(void) {
    static const struct {
        const char *args[6];
        int status;
        const char *said; /* the start of the line on standard error; NULL: the usage */
    } cases[] = {
        {{"set", "direct", "maybe"}, 2, NULL},
        {{"set", "passwordless", "sí"}, 2, NULL},
        {{"set", "unattended", "--nope"}, 2, NULL},
        {{"set", "server"}, 2, NULL},
        {{"set"}, 2, NULL},
        {{"connect"}, 2, NULL},
        {{"connect", "127.0.0.1", "--seconds", "0"}, 2, "quenlaris-cli: «0» no es un número de segundos válido"},
        {{"connect", "127.0.0.1", "--password-stdin", "--ask-password"}, 2, NULL},
        {{"connect", "127.0.0.1", "--bogus"}, 2, NULL},
        {{"host", "--port", "70000"}, 2, "quenlaris-cli: el puerto «70000» no es válido"},
        {{"host", "--nope"}, 2, NULL},
        {{"forget-host", "abc"}, 2, "quenlaris-cli: «abc» no es un ID"},
        {{"replace-host", "123456789"}, 2, NULL},
        {{"info", "extra"}, 2, NULL},
        {{"frobnicate"}, 2, NULL},
        {{"--config"}, 2, NULL},
        /* A bare number that is not nine digits is neither an ID nor an address. */
        {{"connect", "12345"}, 2, "quenlaris-cli: «12345» no es un ID ni una dirección: un ID tiene nueve dígitos"},
        {{"connect", "1234 5678"}, 2, "quenlaris-cli: «1234 5678» no es un ID ni una dirección"},
        {{"set", "server", "noesunservidor"}, 1, "quenlaris-cli: no se pudo guardar: «noesunservidor» no es un servidor válido"},
        {{"set", "extra-servers", "a:1 malo"}, 1, "quenlaris-cli: no se pudo guardar: "},
        {{"replace-host", "12", "ABC"}, 1, "quenlaris-cli: no se pudo sustituir la clave: el ID no es un número de nueve dígitos válido"},
        {{"replace-host", "123456789", "noesunaclave"}, 1, "quenlaris-cli: no se pudo sustituir la clave: la clave del anfitrión no es válida"},
        {{"forget-host", "12"}, 1, "quenlaris-cli: no se pudo olvidar la clave: el ID no es un número de nueve dígitos válido"},
    };
    char home[600], old_home[600], line[512];
    const char *state = getenv("XDG_STATE_HOME");
    char old_state[600];
    size_t c;
    snprintf(old_home, sizeof old_home, "%s", getenv("HOME") ? getenv("HOME") : "");
    snprintf(old_state, sizeof old_state, "%s", state ? state : "");
    h_temp_dir(home, sizeof home);
    /* The children's defaults: ~/.quenlaris and ~/.local/state, both inside the empty home. */
    setenv("HOME", home, 1);
    unsetenv("XDG_STATE_HOME");
    for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        /* Standard error is read; standard output, which must stay empty, goes to a file beside
         * the home, and a last line says when it did not. */
        char *argv[12];
        int n = 0, k, status;
        bool said;
        HChild cli;
        argv[n++] = (char *)"/bin/sh";
        argv[n++] = (char *)"-c";
        argv[n++] = (char *)"\"$0\" \"$@\" 2>&1 >\"$HOME.salida\"; s=$?; [ -s \"$HOME.salida\" ] && echo SALIDA; exit $s";
        argv[n++] = (char *)QL_CLI;
        for (k = 0; k < 6 && cases[c].args[k] != NULL; ++k) argv[n++] = (char *)cases[c].args[k];
        argv[n] = NULL;
        REQUIRE(h_child_start(&cli, argv));
        said = h_child_line(&cli, "", line, sizeof line, WAIT);
        if (cases[c].said != NULL) {
            if (!said || strncmp(line, cases[c].said, strlen(cases[c].said)) != 0)
                h_fail(__FILE__, __LINE__, "%s %s: dijo «%s»", cases[c].args[0], cases[c].args[1] ? cases[c].args[1] : "",
                       said ? line : "");
        } else if (!said || strncmp(line, "uso: quenlaris-cli", 18) != 0) {
            h_fail(__FILE__, __LINE__, "%s %s: dijo «%s» en lugar del uso", cases[c].args[0],
                   cases[c].args[1] ? cases[c].args[1] : "", said ? line : "");
        }
        if (h_child_line(&cli, "SALIDA", line, sizeof line, WAIT))
            h_fail(__FILE__, __LINE__, "%s %s: escribió en la salida estándar", cases[c].args[0],
                   cases[c].args[1] ? cases[c].args[1] : "");
        status = h_child_wait(&cli, WAIT);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == cases[c].status))
            h_fail(__FILE__, __LINE__, "%s %s: estado %d", cases[c].args[0], cases[c].args[1] ? cases[c].args[1] : "", status);
        if (!empty_dir(home))
            h_fail(__FILE__, __LINE__, "%s %s dejó archivos en la carpeta personal", cases[c].args[0],
                   cases[c].args[1] ? cases[c].args[1] : "");
    }
    {
        char out[700];
        snprintf(out, sizeof out, "%s.salida", home);
        unlink(out);
    }
    setenv("HOME", old_home, 1);
    if (old_state[0] != '\0') setenv("XDG_STATE_HOME", old_state, 1);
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

    bad_arguments_leave_no_trace();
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

/* The fingerprint of the machine whose settings are in `dir`. */
static void fingerprint_of(const char *dir, char *out, size_t size) {
    QlCore *core = ql_core_new(dir);
    char *fp = core ? ql_core_fingerprint(core) : NULL;
    snprintf(out, size, "%s", fp ? fp : "?");
    ql_string_free(fp);
    ql_core_free(core);
}

/* The host's next line starting with `prefix` and holding `part`. */
static bool host_line(CliHost *host, const char *prefix, const char *part, char *line, size_t size) {
    while (h_child_line(&host->child, prefix, line, size, WAIT)) {
        if (strstr(line, part) != NULL) return true;
    }
    return false;
}

/* The host's line about the viewer `fingerprint` leaving, after no line about it entering (the
 * lines of earlier viewers already read). */
static bool viewer_left(CliHost *host, const char *fingerprint, char *line, size_t size) {
    char left[128], entered[128];
    snprintf(left, sizeof left, "visor %s se fue: ", fingerprint);
    snprintf(entered, sizeof entered, "visor %s entró", fingerprint);
    return line_without(&host->child, left, entered, line, size);
}

static void first_contact_without_terminal(CliHost *host, const char *viewer_dir) {
    char line[1024], fp[64];
    HChild viewer;
    int status;
    char *argv[] = {(char *)"/usr/bin/setsid", (char *)"-w", (char *)"/bin/sh", (char *)"-c",
                    (char *)"exec \"$0\" \"$@\" 2>&1", (char *)QL_CLI, (char *)"--config", (char *)viewer_dir,
                    (char *)"connect", host->address, (char *)"--password-stdin", (char *)"--seconds", (char *)"60",
                    NULL};
    fingerprint_of(viewer_dir, fp, sizeof fp);
    REQUIRE(h_child_start(&viewer, argv));
    /* A wrong password: had it been sent, the host would say the viewer failed to authenticate. */
    h_child_write(&viewer, "no-es-la-buena\n");
    CHECK(line_without(&viewer, "quenlaris-cli: no se conectó: ", "la clave del anfitrión no se comprobó", line,
                       sizeof line));
    CHECK_CONTAINS(line, "primera conexión");
    CHECK_CONTAINS(line, host->fingerprint);
    CHECK_CONTAINS(line, "--key");
    CHECK_CONTAINS(line, "--accept-new-host");
    status = h_child_wait(&viewer, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1);
    CHECK(viewer_left(host, fp, line, sizeof line));
    CHECK_CONTAINS(line, "cerró la sesión");
}

static void first_contact_from_a_pipe_at_a_terminal(CliHost *host, const char *viewer_dir) {
    char command[4096], line[512], path[700], out[700], fp[64], *text;
    char *tty_argv[] = {(char *)"/usr/bin/script", (char *)"-qec", command, (char *)"/dev/null", NULL};
    HChild viewer;
    int status;
    fingerprint_of(viewer_dir, fp, sizeof fp);
    snprintf(path, sizeof path, "%s/contraseña", viewer_dir);
    snprintf(out, sizeof out, "%s/salida.txt", viewer_dir);
    snprintf(line, sizeof line, "%s\n", host->password);
    h_write_file(path, line);
    snprintf(command, sizeof command,
             "exec '%s' --config '%s' connect '%s' --password-stdin --seconds 1 < '%s' > '%s' 2>&1", QL_CLI,
             viewer_dir, host->address, path, out);
    REQUIRE(h_child_start(&viewer, tty_argv));
    CHECK(h_child_line(&viewer, "huella del anfitrión: ", line, sizeof line, WAIT));
    CHECK_CONTAINS(line, host->fingerprint);
    h_child_write(&viewer, "s\n");
    CHECK(h_child_line(&viewer, "¿Es el equipo al que quieres conectar?", line, sizeof line, WAIT));
    status = h_child_wait(&viewer, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    text = h_read_file(out);
    REQUIRE(text != NULL);
    CHECK_CONTAINS(text, "autenticación: aceptada");
    CHECK_CONTAINS(text, "sesión cerrada");
    CHECK(strstr(text, "¿Es el equipo") == NULL);
    free(text);
    {
        char entered[128];
        snprintf(entered, sizeof entered, "visor %s entró", fp);
        CHECK(h_child_line(&host->child, entered, line, sizeof line, WAIT));
    }
    CHECK(viewer_left(host, fp, line, sizeof line));
}

static void seconds_count_from_the_start(CliHost *host, const char *viewer_dir) {
    char line[512];
    HChild viewer;
    int status;
    char *argv[] = {(char *)"/usr/bin/setsid", (char *)"-w", (char *)QL_CLI, (char *)"--config", (char *)viewer_dir,
                    (char *)"connect", host->address, (char *)"--key", host->key, (char *)"--seconds", (char *)"1",
                    NULL};
    REQUIRE(h_child_start(&viewer, argv));
    REQUIRE(h_child_line(&host->child, "solicitud de acceso: ", line, sizeof line, WAIT));
    /* Longer than the limit before the person answers. */
    h_sleep_ms(2500);
    h_child_write(&host->child, "s\n");
    CHECK(line_without(&viewer, "sesión iniciada", "sesión cerrada", line, sizeof line));
    CHECK(h_child_line(&viewer, "sesión cerrada", line, sizeof line, WAIT));
    status = h_child_wait(&viewer, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(host_line(host, "visor ", " se fue: ", line, sizeof line));
}

/* `connect` against `host` on the private X server: the pinned key, the password from standard
 * input, and a snapshot of the screen. */
void group_cli_connect(void) {
    char host_dir[600], viewer_dir[600], line[512], snapshot[700], extra[720];
    CliHost host;
    HChild viewer;
    char *host_argv[] = {(char *)QL_CLI, (char *)"--config", host_dir, (char *)"host", (char *)"--port",
                         (char *)"0", (char *)"--show-password", (char *)"--no-rendezvous", NULL};
    /* Without a terminal (a session of its own, none controlling it), as a service runs it. */
    char *viewer_argv[] = {(char *)"/usr/bin/setsid", (char *)"-w", (char *)QL_CLI, (char *)"--config", viewer_dir,
                           (char *)"connect", host.address, (char *)"--key", host.key, (char *)"--password-stdin",
                           (char *)"--snapshot", snapshot, (char *)"--seconds", (char *)"60", NULL};
    char *unpinned_argv[] = {(char *)"/usr/bin/setsid", (char *)"-w", (char *)QL_CLI, (char *)"--config", viewer_dir,
                             (char *)"connect", host.address, (char *)"--accept-new-host", (char *)"--password-stdin",
                             (char *)"--seconds", (char *)"1", NULL};
    char *lost_argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)"exec \"$0\" \"$@\" 2>&1", (char *)QL_CLI,
                         (char *)"--config", viewer_dir, (char *)"connect", host.address, (char *)"--key", host.key,
                         (char *)"--password-stdin", (char *)"--seconds", (char *)"120", NULL};
    char *asking_argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)"exec \"$0\" \"$@\" 2>&1", (char *)QL_CLI,
                           (char *)"--config", viewer_dir, (char *)"connect", host.address, (char *)"--key", host.key,
                           NULL};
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
    /* Each viewer's leaving is read from the host before the next comes (they share a key). */
    CHECK(host_line(&host, "visor ", " se fue: ", line, sizeof line));

    /* Without a key and without a terminal, a script that accepts new hosts goes in: the key it
     * met, to pin next time; the time limit counts from the start. */
    REQUIRE(h_child_start(&viewer, unpinned_argv));
    h_child_write(&viewer, host.password);
    h_child_write(&viewer, "\n");
    CHECK(h_child_line(&viewer, "la clave del anfitrión no se comprobó", line, sizeof line, WAIT));
    CHECK_CONTAINS(line, host.key);
    CHECK(line_without(&viewer, "sesión iniciada", "sesión cerrada", line, sizeof line));
    CHECK(h_child_line(&viewer, "sesión cerrada", line, sizeof line, WAIT));
    status = h_child_wait(&viewer, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(host_line(&host, "visor ", " se fue: ", line, sizeof line));

    /* Without a key, a terminal or that option, a first contact is refused before the password
     * leaves: the host sees the viewer go without trying one. */
    first_contact_without_terminal(&host, viewer_dir);
    /* Standard input a file and output elsewhere: asked on the controlling terminal. */
    first_contact_from_a_pipe_at_a_terminal(&host, viewer_dir);
    /* Waiting for the person at the host uses none of --seconds. */
    seconds_count_from_the_start(&host, viewer_dir);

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

    /* A session the host ends before it started (stopped while its person was asked) is a
     * failure, with its reason. */
    REQUIRE(cli_host_start(&host, host_argv));
    REQUIRE(h_child_start(&viewer, asking_argv)); /* no password: the person at the host is asked */
    REQUIRE(h_child_line(&host.child, "solicitud de acceso: ", line, sizeof line, WAIT));
    h_child_signal(&host.child, SIGTERM);
    CHECK(h_child_line(&viewer, "quenlaris-cli: fin: ", line, sizeof line, WAIT));
    CHECK_CONTAINS(line, "(la sesión no llegó a empezar)");
    status = h_child_wait(&viewer, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1);
    h_child_wait(&host.child, WAIT);
}

/* A host with no screen it can capture (no X display) says so at start, with how to give it one;
 * a viewer that asks for a picture is told the host cannot share its screen, a files-only one
 * gets in. */
void group_cli_no_display(void) {
    char dir[600], viewer_dir[600], line[1024];
    CliHost host;
    HChild viewer;
    QlCore *core;
    QlSession *session;
    VRec *rec;
    int i, status;
    char *host_argv[] = {(char *)QL_CLI, (char *)"--config", dir, (char *)"host", (char *)"--port", (char *)"0",
                         (char *)"--show-password", (char *)"--no-rendezvous", NULL};
    char *viewer_argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)"exec \"$0\" \"$@\" 2>&1", (char *)QL_CLI,
                           (char *)"--config", viewer_dir, (char *)"connect", host.address, (char *)"--key", host.key,
                           (char *)"--password-stdin", NULL};

    unsetenv("QUENLARIS_CAPTURE");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    h_temp_dir(dir, sizeof dir);
    h_temp_dir(viewer_dir, sizeof viewer_dir);
    REQUIRE(cli_host_start(&host, host_argv));
    CHECK(h_child_line(&host.child, "Pantalla: ", line, sizeof line, WAIT));
    CHECK_CONTAINS(line, "no puede compartir su pantalla");
    CHECK_CONTAINS(line, "DISPLAY");
    CHECK(h_child_line(&host.child, "Esperando visores (sólo para transferir archivos)", line, sizeof line, WAIT));

    /* From C: greeted with no displays, ended with the no-display reason. */
    core = new_core();
    REQUIRE(core != NULL);
    rec = v_rec_new();
    session = ql_session_connect(core, host.address, host.key, host.password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(session != NULL);
    i = v_wait(rec, 0, QL_VIEWER_CONNECTED, WAIT);
    CHECK(i >= 0 && v_get(rec, i).raw.code == 0);
    i = v_wait(rec, 0, QL_VIEWER_DISCONNECTED, WAIT);
    REQUIRE(i >= 0);
    CHECK(v_get(rec, i).raw.code == QL_DISCONNECT_NO_DISPLAY);
    CHECK(!v_get(rec, i).has_text);
    CHECK(v_count_kind(rec, QL_VIEWER_STARTED) == 0);
    ql_session_free(session);
    v_rec_free(rec);

    /* Files need no screen. */
    rec = v_rec_new();
    session = ql_session_connect(core, host.address, host.key, host.password, QL_MODE_FILES, 0, rec, v_callback);
    REQUIRE(session != NULL);
    CHECK(v_wait(rec, 0, QL_VIEWER_STARTED, WAIT) >= 0);
    ql_session_free(session);
    v_rec_free(rec);
    ql_core_free(core);

    /* The command line says it in its words and fails; the host, why the viewer went. */
    REQUIRE(h_child_start(&viewer, viewer_argv));
    h_child_write(&viewer, host.password);
    h_child_write(&viewer, "\n");
    CHECK(h_child_line(&viewer, "quenlaris-cli: fin: ", line, sizeof line, WAIT));
    CHECK_CONTAINS(line, "el anfitrión no puede compartir su pantalla");
    status = h_child_wait(&viewer, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1);
    CHECK(host_line(&host, "visor ", "se fue: este equipo no tiene pantalla que compartir", line, sizeof line));

    h_child_signal(&host.child, SIGTERM);
    status = h_child_wait(&host.child, WAIT);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
