#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "cli.h"

/* Help asked for goes to standard output; a usage error shows it on standard error. */
static void usage_to(FILE *out) {
    fputs("uso: quenlaris-cli [--config CARPETA] [--log ARCHIVO] <orden>\n"
          "órdenes:\n"
          "  host [--port N] [--show-password] [--no-rendezvous]\n"
          "                                      comparte este equipo (en la red local y por ID)\n"
          "  info                                identidad, direcciones y ajustes\n"
          "  set passwordless on|off             solicitudes de visores sin contraseña\n"
          "  set direct on|off                   conexiones directas por IP\n"
          "  set unattended [--clear]            contraseña de acceso desatendido\n"
          "  set server SERVIDOR:PUERTO [HUELLA]|--clear\n"
          "                                      servidor de conexión por ID; HUELLA, la que muestra\n"
          "                                      quenlaris-rendezvous al arrancar, lo fija\n"
          "  set extra-servers TEXTO             servidores adicionales (separados por comas)\n"
          "  forget-host ID                      olvida la clave recordada de ese equipo\n"
          "  replace-host ID CLAVE               recuerda esa clave para ese equipo\n"
          "  report                              informe de diagnóstico\n"
          "  connect DIRECCIÓN|ID [--key CLAVE] [--accept-new-host] [--password-stdin | --ask-password]\n"
          "          [--view-only | --files-only] [--snapshot ARCHIVO.png] [--seconds N]\n"
          "                                      se conecta a otro equipo; la primera vez pregunta en la\n"
          "                                      terminal si su huella es la buena; sin terminal hace falta\n"
          "                                      --key (la clave pública que esperas) o --accept-new-host\n"
          "                                      (acepta la clave de un equipo nuevo sin comprobarla);\n"
          "                                      --seconds cuenta desde que empieza la sesión\n"
          "  --help                              esta ayuda\n",
          out);
}

static void usage(void) { usage_to(stderr); }

/* Whether "--help" (or "-h") stands among the arguments as an option, not as an option's value. */
static bool wants_help(int argc, char **argv) {
    static const char *const with_value[] = {"--config", "--log", "--port", "--key", "--snapshot", "--seconds"};
    int i, k;
    for (i = 1; i < argc; ++i) {
        bool value_follows = false;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
        for (k = 0; k < (int)(sizeof with_value / sizeof with_value[0]); ++k) {
            if (strcmp(argv[i], with_value[k]) == 0) value_follows = true;
        }
        if (value_follows) ++i;
    }
    return false;
}

int cli_fail(const char *what) {
    const char *error = ql_last_error();
    fprintf(stderr, "quenlaris-cli: %s: %s\n", what, error ? error : "error desconocido");
    return 1;
}

QlCore *cli_open(const CliOptions *options) {
    QlCore *core;
    char *log = ql_log_init_file(NULL, options->log);
    ql_string_free(log);
    core = ql_core_new(options->config);
    if (core == NULL) cli_fail("no se pudo abrir la configuración");
    return core;
}

/* Reads a password without echo when standard input is a terminal. */
bool cli_read_secret(const char *prompt, char *out, size_t size) {
    struct termios old, quiet;
    bool terminal = isatty(0) && tcgetattr(0, &old) == 0;
    bool got;
    if (terminal) {
        fputs(prompt, stderr);
        quiet = old;
        quiet.c_lflag &= (tcflag_t)~ECHO;
        tcsetattr(0, TCSAFLUSH, &quiet);
    }
    got = fgets(out, (int)size, stdin) != NULL;
    if (terminal) {
        tcsetattr(0, TCSAFLUSH, &old);
        fputc('\n', stderr);
    }
    if (got) out[strcspn(out, "\r\n")] = '\0';
    return got;
}

static int set_unattended(QlCore *core, bool clear) {
    char first[300], second[300];
    bool ok;
    if (clear) {
        if (!ql_host_set_unattended_password(core, NULL)) return cli_fail("no se pudo quitar la contraseña");
        puts("contraseña de acceso desatendido quitada");
        return 0;
    }
    if (!cli_read_secret("contraseña nueva: ", first, sizeof first)) {
        fputs("quenlaris-cli: no se leyó ninguna contraseña\n", stderr);
        return 1;
    }
    if (isatty(0)) {
        if (!cli_read_secret("repítela: ", second, sizeof second) || strcmp(first, second) != 0) {
            memset(first, 0, sizeof first);
            memset(second, 0, sizeof second);
            fputs("quenlaris-cli: las contraseñas no coinciden\n", stderr);
            return 1;
        }
        memset(second, 0, sizeof second);
    }
    ok = ql_host_set_unattended_password(core, first);
    memset(first, 0, sizeof first);
    if (!ok) return cli_fail("no se pudo guardar la contraseña");
    puts("contraseña de acceso desatendido guardada");
    return 0;
}

/* The value of `set passwordless|direct`, checked before anything is opened. */
static bool flag_value(const char *value, bool *on) {
    if (strcmp(value, "on") == 0) *on = true;
    else if (strcmp(value, "off") == 0) *on = false;
    else return false;
    return true;
}

static int set_flag(QlCore *core, const char *what, bool on) {
    bool ok;
    if (strcmp(what, "passwordless") == 0) ok = ql_host_set_allow_passwordless(core, on);
    else ok = ql_host_set_direct_enabled(core, on);
    if (!ok) {
        fprintf(stderr, "quenlaris-cli: no se pudieron guardar los ajustes\n");
        return 1;
    }
    printf("%s: %s\n", what, on ? "sí" : "no");
    return 0;
}

static int info(QlCore *core) {
    char *name = ql_core_device_name(core), *os = ql_core_os(core);
    char *fp = ql_core_fingerprint(core), *key = ql_core_public_key(core);
    char *report;
    printf("Equipo: %s \xc2\xb7 %s\n", name ? name : "?", os ? os : "?");
    printf("Huella: %s\n", fp ? fp : "?");
    printf("Clave pública: %s\n", key ? key : "?");
    puts("Direcciones en la red local:");
    cli_print_addresses(7777);
    printf("Conexiones directas: %s\n", ql_host_direct_enabled(core) ? "sí" : "no");
    printf("Solicitudes sin contraseña: %s\n", ql_host_allow_passwordless(core) ? "sí" : "no");
    printf("Contraseña de acceso desatendido: %s\n", ql_host_has_unattended_password(core) ? "sí" : "no");
    {
        char *server = ql_rendezvous_server(core), *fallback = ql_rendezvous_default_server();
        char *extras = ql_rendezvous_extra_servers(core);
        const char *env = getenv("QUENLARIS_RENDEZVOUS");
        if (server != NULL) printf("Servidor de conexión por ID: %s\n", server);
        else if ((env != NULL && *env != '\0') || fallback != NULL)
            printf("Servidor de conexión por ID: %s (no hay uno guardado)\n",
                   env != NULL && *env != '\0' ? env : fallback);
        else printf("Servidor de conexión por ID: ninguno (sin él no se puede conectar por ID: «set server»)\n");
        printf("Servidores adicionales: %s\n", extras ? extras : "?");
        ql_string_free(server);
        ql_string_free(fallback);
        ql_string_free(extras);
    }
    /* The report knows where the log is. */
    report = ql_diagnostics_report(core);
    if (report != NULL) {
        const char *line = strstr(report, "Registro: ");
        if (line != NULL) printf("%.*s\n", (int)strcspn(line, "\n"), line);
    }
    ql_string_free(report);
    ql_string_free(name);
    ql_string_free(os);
    ql_string_free(fp);
    ql_string_free(key);
    return 0;
}

/* forget-host ID, replace-host ID KEY: the person's own decision about a remembered host key. */
static int known_host(const CliOptions *options, const char *command, int count, char **args) {
    QlCore *core;
    char *end = NULL;
    unsigned long id;
    bool replace = strcmp(command, "replace-host") == 0, ok;
    if (count != (replace ? 2 : 1)) {
        usage();
        return 2;
    }
    errno = 0;
    id = strtoul(args[0], &end, 10);
    if (errno != 0 || end == args[0] || *end != '\0' || id > 0xffffffffUL) {
        fprintf(stderr, "quenlaris-cli: «%s» no es un ID\n", args[0]);
        return 2;
    }
    /* A value the core would refuse is refused before the core (the identity, the log) exists. */
    if (!ql_known_host_check((uint32_t)id, replace ? args[1] : NULL))
        return cli_fail(replace ? "no se pudo sustituir la clave" : "no se pudo olvidar la clave");
    core = cli_open(options);
    if (core == NULL) return 1;
    ok = replace ? ql_known_host_replace(core, (uint32_t)id, args[1]) : ql_known_host_forget(core, (uint32_t)id);
    if (ok) {
        if (replace) printf("clave recordada para %lu sustituida\n", id);
        else printf("clave recordada para %lu olvidada: la próxima conexión será la primera\n", id);
        fflush(stdout);
    }
    ql_core_free(core);
    return ok ? 0 : cli_fail(replace ? "no se pudo sustituir la clave" : "no se pudo olvidar la clave");
}

int main(int argc, char **argv) {
    CliOptions options;
    QlCore *core;
    int i = 1, status;
    const char *command;
    memset(&options, 0, sizeof options);
    options.port = 7777;
    if (wants_help(argc, argv)) {
        usage_to(stdout);
        return 0;
    }
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--config") == 0 && i + 1 < argc) options.config = argv[++i];
        else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) options.log = argv[++i];
        else {
            usage();
            return 2;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    command = argv[i++];
    if (strcmp(command, "host") == 0) {
        for (; i < argc; ++i) {
            char *end = NULL;
            long port;
            if (strcmp(argv[i], "--show-password") == 0) {
                options.show_password = true;
            } else if (strcmp(argv[i], "--no-rendezvous") == 0) {
                options.no_rendezvous = true;
            } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
                errno = 0;
                port = strtol(argv[++i], &end, 10);
                if (errno != 0 || *end != '\0' || end == argv[i] || port < 0 || port > 65535) {
                    fprintf(stderr, "quenlaris-cli: el puerto «%s» no es válido\n", argv[i]);
                    return 2;
                }
                options.port = (uint16_t)port;
            } else if (strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
                options.config = argv[++i];
            } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
                options.log = argv[++i];
            } else {
                usage();
                return 2;
            }
        }
        return cli_host(&options);
    }
    if (strcmp(command, "connect") == 0) {
        ConnectOptions connect;
        memset(&connect, 0, sizeof connect);
        connect.mode = QL_MODE_CONTROL;
        for (; i < argc; ++i) {
            if (strcmp(argv[i], "--key") == 0 && i + 1 < argc) connect.key = argv[++i];
            else if (strcmp(argv[i], "--password-stdin") == 0) connect.password_stdin = true;
            else if (strcmp(argv[i], "--ask-password") == 0) connect.ask_password = true;
            else if (strcmp(argv[i], "--accept-new-host") == 0) connect.accept_new_host = true;
            else if (strcmp(argv[i], "--view-only") == 0) connect.mode = QL_MODE_VIEW;
            else if (strcmp(argv[i], "--files-only") == 0) connect.mode = QL_MODE_FILES;
            else if (strcmp(argv[i], "--snapshot") == 0 && i + 1 < argc) connect.snapshot = argv[++i];
            else if (strcmp(argv[i], "--config") == 0 && i + 1 < argc) options.config = argv[++i];
            else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) options.log = argv[++i];
            else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
                char *end = NULL;
                errno = 0;
                connect.seconds = strtol(argv[++i], &end, 10);
                if (errno != 0 || *end != '\0' || end == argv[i] || connect.seconds <= 0) {
                    fprintf(stderr, "quenlaris-cli: «%s» no es un número de segundos válido\n", argv[i]);
                    return 2;
                }
            } else if (argv[i][0] != '-' && connect.address == NULL) {
                connect.address = argv[i];
            } else {
                usage();
                return 2;
            }
        }
        if (connect.address == NULL || (connect.password_stdin && connect.ask_password)) {
            usage();
            return 2;
        }
        if (!cli_connect_target_ok(connect.address)) return 2;
        return cli_connect(&options, &connect);
    }
    if (strcmp(command, "info") == 0 || strcmp(command, "report") == 0) {
        if (i != argc) {
            usage();
            return 2;
        }
        core = cli_open(&options);
        if (core == NULL) return 1;
        if (strcmp(command, "info") == 0) {
            status = info(core);
        } else {
            char *report = ql_diagnostics_report(core);
            status = report ? 0 : cli_fail("no se pudo hacer el informe");
            if (report) fputs(report, stdout);
            ql_string_free(report);
        }
        ql_core_free(core);
        return status;
    }
    if (strcmp(command, "forget-host") == 0 || strcmp(command, "replace-host") == 0) {
        return known_host(&options, command, argc - i, argv + i);
    }
    if (strcmp(command, "set") == 0 && i + 1 < argc &&
        ((argc - i == 2 && strcmp(argv[i], "extra-servers") == 0) ||
         (strcmp(argv[i], "server") == 0 && (argc - i == 2 || argc - i == 3)))) {
        bool ok;
        char *shown, given[600] = "";
        const bool server = strcmp(argv[i], "server") == 0;
        /* The address and its fingerprint may come as one argument or two. */
        if (server) snprintf(given, sizeof given, "%s%s%s", argv[i + 1], argc - i == 3 ? " " : "", argc - i == 3 ? argv[i + 2] : "");
        /* A value the core would refuse is refused before the core (the identity, the log) exists. */
        if (server ? strcmp(given, "--clear") != 0 && !ql_rendezvous_server_check(given)
                   : !ql_rendezvous_extra_servers_check(argv[i + 1]))
            return cli_fail("no se pudo guardar");
        core = cli_open(&options);
        if (core == NULL) return 1;
        if (server) {
            ok = ql_rendezvous_set_server(core, strcmp(given, "--clear") == 0 ? NULL : given);
            shown = ok ? ql_rendezvous_server(core) : NULL;
            if (ok) printf("servidor de conexión por ID: %s\n", shown ? shown : "ninguno guardado");
        } else {
            ok = ql_rendezvous_set_extra_servers(core, argv[i + 1]);
            shown = ok ? ql_rendezvous_extra_servers(core) : NULL;
            if (ok) printf("servidores adicionales: %s\n", shown ? shown : "?");
        }
        status = ok ? 0 : cli_fail("no se pudo guardar");
        ql_string_free(shown);
        ql_core_free(core);
        return status;
    }
    if (strcmp(command, "set") == 0) {
        bool unattended = i < argc && strcmp(argv[i], "unattended") == 0;
        bool flag = i + 1 < argc && (strcmp(argv[i], "passwordless") == 0 || strcmp(argv[i], "direct") == 0);
        bool on = false;
        if (unattended && !(argc - i == 1 || (argc - i == 2 && strcmp(argv[i + 1], "--clear") == 0))) unattended = false;
        if (flag && (argc - i != 2 || !flag_value(argv[i + 1], &on))) flag = false;
        /* A usage error leaves no trace: nothing is opened (the log, the identity) before this. */
        if (!unattended && !flag) {
            usage();
            return 2;
        }
        core = cli_open(&options);
        if (core == NULL) return 1;
        status = unattended ? set_unattended(core, argc - i == 2) : set_flag(core, argv[i], on);
        ql_core_free(core);
        return status;
    }
    usage();
    return 2;
}
