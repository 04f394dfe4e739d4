#include "session_host.h"

#include <stdio.h>
#include <string.h>

QlCore *new_core(void) {
    char dir[600];
    h_temp_dir(dir, sizeof dir);
    return ql_core_new(dir);
}

bool host_start(Host *h) {
    char *text;
    memset(h, 0, sizeof *h);
    h->core = new_core();
    if (h->core == NULL) return false;
    h->events = h_events_new();
    h->port = ql_host_start(h->core, 0, h->events, h_events_callback);
    if (h->port == 0) return false;
    snprintf(h->address, sizeof h->address, "127.0.0.1:%u", (unsigned)h->port);
    text = ql_core_public_key(h->core);
    snprintf(h->key, sizeof h->key, "%s", text ? text : "");
    ql_string_free(text);
    text = ql_host_session_password(h->core);
    snprintf(h->password, sizeof h->password, "%s", text ? text : "");
    ql_string_free(text);
    return true;
}

void host_end(Host *h) {
    ql_core_free(h->core);
    h_events_free(h->events);
}

/* The text after `prefix` on the next line of the child's output that starts with it. */
static bool cli_value(CliHost *h, const char *prefix, char *out, size_t size) {
    char line[512];
    if (!h_child_line(&h->child, prefix, line, sizeof line, 30000)) return false;
    snprintf(out, size, "%s", line + strlen(prefix));
    return true;
}

bool cli_host_start(CliHost *h, char *const argv[]) {
    char port[16];
    memset(h, 0, sizeof *h);
    if (!h_child_start(&h->child, argv)) return false;
    if (!cli_value(h, "Huella: ", h->fingerprint, sizeof h->fingerprint) ||
        !cli_value(h, "Clave pública: ", h->key, sizeof h->key) || !cli_value(h, "Puerto: ", port, sizeof port) ||
        !cli_value(h, "Contraseña de sesión: ", h->password, sizeof h->password))
        return false;
    snprintf(h->address, sizeof h->address, "127.0.0.1:%s", port);
    return true;
}
