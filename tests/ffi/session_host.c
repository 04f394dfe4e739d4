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
