/* `quenlaris-cli host`: shares this machine and talks to the person at the terminal. Callbacks
 * only queue what they got and wake the main thread through a pipe; the main thread alone talks
 * to the terminal and answers approval requests, one at a time. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"

enum { APPROVAL_SECONDS = 60 };

typedef struct Queued {
    QlHostEvent event;
    char *text;
    struct Queued *next;
} Queued;

static pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
static Queued *queue_head, *queue_tail;
static int wake_pipe[2] = {-1, -1};
static volatile sig_atomic_t stopping = 0;

static void wake(void) {
    char byte = 1;
    ssize_t n = write(wake_pipe[1], &byte, 1);
    (void)n; /* a full pipe already wakes the loop */
}

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
    wake();
}

static void on_event(void *user_data, QlHostEvent event) {
    Queued *q = calloc(1, sizeof *q);
    (void)user_data;
    if (q == NULL) return;
    q->event = event;
    q->text = event.text ? strdup(event.text) : NULL;
    q->event.text = NULL;
    pthread_mutex_lock(&queue_mutex);
    if (queue_tail) queue_tail->next = q;
    else queue_head = q;
    queue_tail = q;
    pthread_mutex_unlock(&queue_mutex);
    wake();
}

static Queued *take_all(void) {
    Queued *all;
    pthread_mutex_lock(&queue_mutex);
    all = queue_head;
    queue_head = queue_tail = NULL;
    pthread_mutex_unlock(&queue_mutex);
    return all;
}

static const char *reason_text(uint32_t code) {
    switch (code) {
        case QL_DISCONNECT_USER_CLOSED: return "cerró la sesión";
        case QL_DISCONNECT_HOST_REVOKED: return "sesión revocada";
        case QL_DISCONNECT_VERSION_MISMATCH: return "versiones incompatibles";
        case QL_DISCONNECT_AUTH_FAILED: return "no se autenticó";
        case QL_DISCONNECT_BUSY: return "equipo ocupado";
        case QL_DISCONNECT_INTERNAL: return "error interno";
        case QL_DISCONNECT_IDLE_TIMEOUT: return "sin respuesta";
        case QL_DISCONNECT_NO_DISPLAY: return "este equipo no tiene pantalla que compartir";
        default: return "motivo desconocido";
    }
}

/* Approval requests waiting for the person, first one asked. */
typedef struct Request {
    uint32_t id;
    uint32_t connection; /* the attempt that asks */
    char *text;
    struct Request *next;
} Request;
static Request *requests, *requests_tail;
static bool asking = false;
static time_t asked_at;
static bool input_closed = false;

static void ask_next(void) {
    const char *fingerprint, *caller;
    char *lf;
    if (asking || requests == NULL) return;
    fingerprint = requests->text ? requests->text : "";
    lf = strchr(fingerprint, '\n');
    caller = lf ? lf + 1 : "";
    if (lf) *lf = '\0';
    printf("solicitud de acceso: %s (huella %s) quiere entrar; ¿se le deja? [s/n] (%d s)\n",
           caller[0] ? caller : "un visor sin nombre", fingerprint, APPROVAL_SECONDS);
    fflush(stdout);
    asking = true;
    asked_at = time(NULL);
}

static void answer(QlCore *core, bool allow, const char *why) {
    Request *r = requests;
    if (r == NULL) return;
    ql_host_resolve_approval(core, r->id, allow);
    printf("solicitud %u: %s%s\n", r->id, allow ? "aceptada" : "rechazada", why);
    fflush(stdout);
    requests = r->next;
    if (requests == NULL) requests_tail = NULL;
    free(r->text);
    free(r);
    asking = false;
}

/* An attempt that ended takes its waiting request with it: the question is not asked, or no
 * longer. Matched by the attempt, not the fingerprint: the same viewer may be asking again. */
static void withdraw(uint32_t connection) {
    Request **at = &requests, *prev = NULL;
    if (connection == 0) return;
    while (*at != NULL) {
        Request *r = *at;
        if (r->connection != connection) {
            prev = r;
            at = &r->next;
            continue;
        }
        if (r == requests && asking) {
            printf("solicitud %u: el visor se fue sin esperar la respuesta\n", r->id);
            asking = false;
        }
        *at = r->next;
        if (requests_tail == r) requests_tail = prev;
        free(r->text);
        free(r);
    }
}

static void handle(QlCore *core, Queued *q) {
    const char *text = q->text ? q->text : "";
    const unsigned number = q->event.connection;
    switch (q->event.kind) {
        case QL_HOST_PEER_CONNECTED: printf("conexión %u desde %s\n", number, text); break;
        case QL_HOST_PEER_AUTHENTICATED: printf("visor %s entró (conexión %u)\n", text, number); break;
        case QL_HOST_PEER_DISCONNECTED:
            withdraw(q->event.connection);
            printf("visor %s se fue: %s (conexión %u)\n", text, reason_text(q->event.code), number);
            break;
        case QL_HOST_ERROR:
            withdraw(q->event.connection);
            if (number != 0) printf("error en la conexión %u: %s\n", number, text);
            else printf("error: %s\n", text);
            break;
        case QL_HOST_RENDEZVOUS_CONNECTING: puts("rendezvous: conectando"); break;
        case QL_HOST_RENDEZVOUS_REGISTERED:
            printf("ID: %03u %03u %03u\n", q->event.code / 1000000u, q->event.code / 1000u % 1000u,
                   q->event.code % 1000u);
            break;
        case QL_HOST_RENDEZVOUS_DISCONNECTED:
            printf("rendezvous: sin conexión (%s; intentos fallidos: %u)\n", text, q->event.code);
            break;
        case QL_HOST_APPROVAL_REQUESTED: {
            Request *r = calloc(1, sizeof *r);
            if (r == NULL || input_closed) {
                ql_host_resolve_approval(core, q->event.code, false);
                if (input_closed) printf("solicitud %u rechazada: no hay nadie en la terminal\n", q->event.code);
                free(r);
                break;
            }
            r->id = q->event.code;
            r->connection = q->event.connection;
            r->text = q->text;
            q->text = NULL;
            if (requests_tail) requests_tail->next = r;
            else requests = r;
            requests_tail = r;
            break;
        }
        default: break;
    }
    fflush(stdout);
}

static void read_answer(QlCore *core) {
    static char line[256];
    static size_t used = 0;
    ssize_t n = read(0, line + used, sizeof line - 1 - used);
    if (n <= 0) {
        input_closed = true;
        while (requests != NULL) answer(core, false, " (la entrada terminó)");
        return;
    }
    used += (size_t)n;
    line[used] = '\0';
    for (;;) {
        char *nl = strchr(line, '\n');
        size_t len;
        if (nl == NULL) {
            if (used == sizeof line - 1) used = 0; /* an endless line is dropped */
            return;
        }
        *nl = '\0';
        len = (size_t)(nl - line) + 1;
        if (asking) {
            if (strcmp(line, "s") == 0 || strcmp(line, "S") == 0) answer(core, true, "");
            else if (strcmp(line, "n") == 0 || strcmp(line, "N") == 0) answer(core, false, "");
            else {
                puts("responde «s» o «n»");
                fflush(stdout);
            }
        }
        memmove(line, line + len, used - len);
        used -= len;
        line[used] = '\0';
    }
}

int cli_host(const CliOptions *options) {
    QlCore *core;
    uint16_t port;
    char *name, *os, *fp, *key, *password;
    struct sigaction sa;

    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("quenlaris-cli");
        return 1;
    }
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    core = cli_open(options);
    if (core == NULL) return 1;
    if (!ql_host_direct_enabled(core)) {
        fputs("quenlaris-cli: las conexiones directas están desactivadas en los ajustes; "
              "actívalas con «quenlaris-cli set direct on»\n",
              stderr);
        ql_core_free(core);
        return 1;
    }
    port = ql_host_start(core, options->port, NULL, on_event);
    if (port == 0) {
        int status = cli_fail("no se pudo escuchar");
        ql_core_free(core);
        return status;
    }
    name = ql_core_device_name(core);
    os = ql_core_os(core);
    fp = ql_core_fingerprint(core);
    key = ql_core_public_key(core);
    printf("Equipo: %s \xc2\xb7 %s\n", name ? name : "?", os ? os : "?");
    printf("Huella: %s\n", fp ? fp : "?");
    printf("Clave pública: %s\n", key ? key : "?");
    printf("Puerto: %u\n", (unsigned)port);
    puts("Direcciones:");
    cli_print_addresses(port);
    password = ql_host_session_password(core);
    if (options->show_password || isatty(1)) printf("Contraseña de sesión: %s\n", password ? password : "?");
    else puts("Contraseña de sesión: oculta (la salida no es una terminal; --show-password la muestra)");
    if (!options->no_rendezvous && !ql_rendezvous_start(core, NULL, on_event)) {
        const char *error = ql_last_error();
        /* Without a server this is said once, as advice rather than a failure. */
        if (!ql_rendezvous_has_server(core)) printf("rendezvous: %s\n", error ? error : "sin servidor");
        else printf("rendezvous: no arrancó: %s\n", error ? error : "error desconocido");
    }
    if (ql_permission_screen_recording()) {
        puts("Esperando visores; Ctrl+C termina.");
    } else {
        /* Said at once, with the way to give it one: viewers would otherwise learn it one by one. */
        const char *display = getenv("DISPLAY");
        if (display == NULL || display[0] == '\0')
            puts("Pantalla: este equipo no puede compartir su pantalla: no hay sesión gráfica (DISPLAY no está "
                 "definida). Arranca el anfitrión dentro de una sesión X11, o con DISPLAY apuntando a una (por "
                 "ejemplo DISPLAY=:0 quenlaris-cli host).");
        else
            printf("Pantalla: este equipo no puede compartir su pantalla: no se puede capturar la de DISPLAY=%s "
                   "(¿no hay ahí un servidor X11 con alguna pantalla encendida?). Arranca el anfitrión dentro de una "
                   "sesión X11, o con DISPLAY apuntando a una.\n",
                   display);
        puts("Esperando visores (sólo para transferir archivos); Ctrl+C termina.");
    }
    fflush(stdout);
    ql_string_free(password);
    ql_string_free(name);
    ql_string_free(os);
    ql_string_free(fp);
    ql_string_free(key);

    while (!stopping) {
        struct pollfd fds[2];
        int timeout = asking ? 1000 : -1;
        fds[0].fd = wake_pipe[0];
        fds[0].events = POLLIN;
        fds[1].fd = input_closed ? -1 : 0;
        fds[1].events = POLLIN;
        fds[0].revents = fds[1].revents = 0;
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            Queued *q;
            while (read(wake_pipe[0], drain, sizeof drain) > 0) {
            }
            q = take_all();
            while (q != NULL) {
                Queued *next = q->next;
                handle(core, q);
                free(q->text);
                free(q);
                q = next;
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) read_answer(core);
        if (asking && time(NULL) - asked_at >= APPROVAL_SECONDS) answer(core, false, " (nadie respondió a tiempo)");
        ask_next();
    }
    ql_host_stop(core);
    ql_core_free(core);
    /* Events queued during teardown are of no further use. */
    {
        Queued *q = take_all();
        while (q != NULL) {
            Queued *next = q->next;
            free(q->text);
            free(q);
            q = next;
        }
    }
    puts("anfitrión detenido");
    return 0;
}
