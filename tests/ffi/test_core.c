/* The core object, the last error, the settings exports, the permissions and the report. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "groups.h"
#include "harness.h"
#include "peer.h"

#ifndef QL_FACTORY_LOCK
#error "QL_FACTORY_LOCK must give the factory settings-lock code"
#endif

static bool is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static bool fingerprint_shape(const char *f) {
    int i;
    if (f == NULL || strlen(f) != 24) return false;
    for (i = 0; i < 24; ++i) {
        if ((i + 1) % 5 == 0) {
            if (f[i] != '-') return false;
        } else if (!((f[i] >= 'A' && f[i] <= 'Z') || (f[i] >= '2' && f[i] <= '7'))) {
            return false;
        }
    }
    return true;
}

void group_core(void) {
    char dir[600], path[700], other[700];
    QlCore *core;
    char *key, *fp, *name, *os, *pw, *rotated, *again;

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    key = ql_core_public_key(core);
    fp = ql_core_fingerprint(core);
    name = ql_core_device_name(core);
    os = ql_core_os(core);
    CHECK(key != NULL && strlen(key) == 52);
    CHECK(fingerprint_shape(fp));
    CHECK(name != NULL && name[0] != '\0');
    CHECK_PREFIX(os, "linux ");
    pw = ql_host_session_password(core);
    CHECK(pw != NULL && pw[0] != '\0');
    rotated = ql_host_rotate_session_password(core);
    again = ql_host_session_password(core);
    CHECK(rotated != NULL);
    CHECK_STR(again, rotated);
    snprintf(path, sizeof path, "%s/identity.key", dir);
    CHECK(access(path, F_OK) == 0);
    ql_string_free(key);
    ql_string_free(name);
    ql_string_free(os);
    ql_string_free(pw);
    ql_string_free(rotated);
    ql_string_free(again);
    ql_core_free(core);

    /* The same folder again gives the same identity. */
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    {
        char *fp2 = ql_core_fingerprint(core);
        CHECK_STR(fp2, fp);
        ql_string_free(fp2);
    }
    ql_core_free(core);
    ql_string_free(fp);

    /* No folder, and a folder that is not UTF-8: $HOME/.quenlaris. */
    snprintf(path, sizeof path, "%s/.quenlaris", h_home());
    core = ql_core_new(NULL);
    CHECK(core != NULL);
    CHECK(is_dir(path));
    ql_core_free(core);
    snprintf(other, sizeof other, "%s/\xff\xfe", h_home());
    core = ql_core_new(other);
    CHECK(core != NULL);
    CHECK(!is_dir(other));
    ql_core_free(core);

    /* A malformed settings file: NULL, the corrupt-configuration text, the file untouched. */
    {
        char bad[600], file[700];
        const char *broken = "{\"allow_passwordless\": tru";
        char *after;
        h_temp_dir(bad, sizeof bad);
        snprintf(file, sizeof file, "%s/settings.json", bad);
        h_write_file(file, broken);
        CHECK(ql_core_new(bad) == NULL);
        CHECK_PREFIX(ql_last_error(), "la configuración está corrupta: ");
        CHECK_CONTAINS(ql_last_error(), "line");
        after = h_read_file(file);
        CHECK_STR(after, broken);
        free(after);
    }

    /* The LAN addresses need no core: a JSON array of {"interface","address"} objects. */
    {
        char *json = ql_local_addresses();
        REQUIRE(json != NULL);
        CHECK(json[0] == '[' && json[strlen(json) - 1] == ']');
        if (strcmp(json, "[]") != 0) CHECK_PREFIX(json, "[{\"interface\":\"");
        CHECK(strstr(json, "127.0.0.1") == NULL);
        ql_string_free(json);
    }

    ql_core_free(NULL);
    ql_string_free(NULL);
}

/* ---- Last error ---- */

static void *fresh_thread(void *arg) {
    (void)arg;
    return (void *)(ql_last_error() == NULL ? "null" : "set");
}

typedef struct NullCase {
    const char *name;
    int (*call)(void); /* 1 when the result is the expected failure value or default */
    bool records;
} NullCase;

static int n_public_key(void) { return ql_core_public_key(NULL) == NULL; }
static int n_fingerprint(void) { return ql_core_fingerprint(NULL) == NULL; }
static int n_device_name(void) { return ql_core_device_name(NULL) == NULL; }
static int n_os(void) { return ql_core_os(NULL) == NULL; }
static int n_host_start(void) { return ql_host_start(NULL, 0, NULL, NULL) == 0; }
static int n_host_stop(void) { ql_host_stop(NULL); return 1; }
static int n_resolve(void) { ql_host_resolve_approval(NULL, 1, true); return 1; }
static int n_unanswered(void) { ql_host_approval_unanswered(NULL, 1); return 1; }
static int n_session_password(void) { return ql_host_session_password(NULL) == NULL; }
static int n_rotate(void) { return ql_host_rotate_session_password(NULL) == NULL; }
static int n_set_unattended(void) { return ql_host_set_unattended_password(NULL, "contraseña larga") == false; }
static int n_has_unattended(void) { return ql_host_has_unattended_password(NULL) == false; }
static int n_allow_pwless(void) { return ql_host_allow_passwordless(NULL) == false; }
static int n_set_allow_pwless(void) { return ql_host_set_allow_passwordless(NULL, true) == false; }
static int n_direct(void) { return ql_host_direct_enabled(NULL) == true; }
static int n_set_direct(void) { return ql_host_set_direct_enabled(NULL, true) == false; }
static int n_lock_default(void) { return ql_settings_password_is_default(NULL) == true; }
static int n_set_lock(void) { return ql_settings_set_password(NULL, "contraseña larga") == false; }
static int n_verify_lock(void) { return ql_settings_verify_password(NULL, QL_FACTORY_LOCK) == false; }
static int n_adapt(void) { return ql_viewer_adapt_shortcuts(NULL) == true; }
static int n_set_adapt(void) { return ql_viewer_set_adapt_shortcuts(NULL, true) == false; }
static int n_quality(void) { return ql_viewer_default_quality(NULL) == QL_QUALITY_BALANCED; }
static int n_set_quality(void) { return ql_viewer_set_default_quality(NULL, 2) == false; }
static int n_report(void) { return ql_diagnostics_report(NULL) == NULL; }
static int n_core_free(void) { ql_core_free(NULL); return 1; }
static int n_string_free(void) { ql_string_free(NULL); return 1; }

static void *null_table(void *arg) {
    static const NullCase cases[] = {
        {"ql_core_public_key", n_public_key, true},
        {"ql_core_fingerprint", n_fingerprint, true},
        {"ql_core_device_name", n_device_name, true},
        {"ql_core_os", n_os, true},
        {"ql_host_start", n_host_start, true},
        {"ql_host_stop", n_host_stop, true},
        {"ql_host_resolve_approval", n_resolve, true},
        {"ql_host_approval_unanswered", n_unanswered, true},
        {"ql_host_session_password", n_session_password, true},
        {"ql_host_rotate_session_password", n_rotate, true},
        {"ql_host_set_unattended_password", n_set_unattended, true},
        {"ql_host_has_unattended_password", n_has_unattended, true},
        {"ql_host_allow_passwordless", n_allow_pwless, true},
        {"ql_host_set_allow_passwordless", n_set_allow_pwless, true},
        {"ql_host_direct_enabled", n_direct, true},
        {"ql_host_set_direct_enabled", n_set_direct, true},
        {"ql_settings_password_is_default", n_lock_default, true},
        {"ql_settings_set_password", n_set_lock, true},
        {"ql_settings_verify_password", n_verify_lock, true},
        {"ql_viewer_adapt_shortcuts", n_adapt, true},
        {"ql_viewer_set_adapt_shortcuts", n_set_adapt, true},
        {"ql_viewer_default_quality", n_quality, true},
        {"ql_viewer_set_default_quality", n_set_quality, true},
        {"ql_diagnostics_report", n_report, true},
        {"ql_core_free", n_core_free, false},
        {"ql_string_free", n_string_free, false},
    };
    size_t i;
    (void)arg;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const char *before = ql_last_error();
        int ok = cases[i].call();
        const char *after = ql_last_error();
        if (!ok) h_fail(__FILE__, __LINE__, "%s(NULL): valor inesperado", cases[i].name);
        if (cases[i].records) {
            /* Every record is a fresh copy, so a written slot has a new address. */
            if (after == NULL || after == before || strcmp(after, "el núcleo es nulo") != 0)
                h_fail(__FILE__, __LINE__, "%s(NULL): error «%s»", cases[i].name, after ? after : "(NULL)");
        } else if (after != before) {
            h_fail(__FILE__, __LINE__, "%s(NULL) anotó un error", cases[i].name);
        }
    }
    return NULL;
}

void group_last_error(void) {
    pthread_t t;
    void *seen = NULL;
    char dir[600];
    QlCore *core;

    CHECK(ql_last_error() == NULL);
    CHECK(ql_host_direct_enabled(NULL) == true);
    CHECK_STR(ql_last_error(), "el núcleo es nulo");

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    CHECK(ql_host_direct_enabled(core) == true);
    CHECK_STR(ql_last_error(), "el núcleo es nulo"); /* a success leaves the text */

    pthread_create(&t, NULL, fresh_thread, NULL);
    pthread_join(t, &seen);
    CHECK(seen != NULL && strcmp((const char *)seen, "null") == 0);

    pthread_create(&t, NULL, null_table, NULL);
    pthread_join(t, NULL);
    ql_core_free(core);
}

/* ---- Settings ---- */

void group_settings(void) {
    char dir[600];
    QlCore *core;
    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);

    /* Readers and flag setters, each read back, also from a second core on the same folder. */
    CHECK(ql_host_set_allow_passwordless(core, false));
    CHECK(!ql_host_allow_passwordless(core));
    CHECK(ql_host_set_allow_passwordless(core, true));
    CHECK(ql_host_allow_passwordless(core));
    CHECK(ql_host_set_direct_enabled(core, false));
    CHECK(!ql_host_direct_enabled(core));
    CHECK(ql_viewer_set_adapt_shortcuts(core, false));
    CHECK(!ql_viewer_adapt_shortcuts(core));
    CHECK(ql_viewer_set_default_quality(core, QL_QUALITY_QUALITY));
    CHECK(ql_viewer_default_quality(core) == QL_QUALITY_QUALITY);
    CHECK(ql_viewer_set_default_quality(core, QL_QUALITY_SPEED));
    CHECK(ql_viewer_default_quality(core) == QL_QUALITY_SPEED);
    CHECK(ql_viewer_set_default_quality(core, 7));
    CHECK(ql_viewer_default_quality(core) == QL_QUALITY_BALANCED);
    {
        QlCore *second = ql_core_new(dir);
        REQUIRE(second != NULL);
        CHECK(!ql_host_direct_enabled(second));
        CHECK(!ql_viewer_adapt_shortcuts(second));
        CHECK(ql_viewer_default_quality(second) == QL_QUALITY_BALANCED);
        ql_core_free(second);
    }
    CHECK(ql_host_set_direct_enabled(core, true));

    /* Unattended password: set, too short (old kept), not UTF-8 (refused), cleared. */
    CHECK(!ql_host_has_unattended_password(core));
    CHECK(ql_host_set_unattended_password(core, "una contraseña larga"));
    CHECK(ql_host_has_unattended_password(core));
    CHECK(!ql_host_set_unattended_password(core, "corta"));
    CHECK_CONTAINS(ql_last_error(), "8");
    CHECK(ql_host_has_unattended_password(core));
    CHECK(!ql_host_set_unattended_password(core, "mala \xff\xfe contraseña"));
    CHECK_STR(ql_last_error(), "la contraseña no es texto UTF-8 válido");
    CHECK(ql_host_has_unattended_password(core));
    CHECK(ql_host_set_unattended_password(core, NULL));
    CHECK(!ql_host_has_unattended_password(core));

    /* Settings lock: factory code, own password, refusal of a bad text, removal. */
    CHECK(ql_settings_password_is_default(core));
    CHECK(ql_settings_verify_password(core, QL_FACTORY_LOCK));
    CHECK(ql_settings_set_password(core, "cerrojo de ajustes"));
    CHECK(!ql_settings_password_is_default(core));
    CHECK(ql_settings_verify_password(core, "cerrojo de ajustes"));
    CHECK(!ql_settings_verify_password(core, QL_FACTORY_LOCK));
    CHECK(!ql_settings_verify_password(core, "otra cosa del todo"));
    CHECK(!ql_settings_set_password(core, "\xc3\x28 no es utf8"));
    CHECK_STR(ql_last_error(), "la contraseña no es texto UTF-8 válido");
    CHECK(ql_settings_verify_password(core, "cerrojo de ajustes"));
    {
        const char *before = ql_last_error();
        CHECK(!ql_settings_verify_password(core, NULL));
        CHECK(ql_last_error() == before);
    }
    CHECK(ql_settings_set_password(core, NULL));
    CHECK(ql_settings_password_is_default(core));
    CHECK(ql_settings_verify_password(core, QL_FACTORY_LOCK));
    ql_core_free(core);
}

void group_settings_unwritable(void) {
    char dir[600], tmp[700], file[700];
    char *before, *after;
    QlCore *core;
    HEvents *events;
    HChild peer;
    char fp[64], line[256];
    uint16_t port;
    const char *const no_password[] = {"--no-password", NULL};

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    CHECK(ql_host_set_allow_passwordless(core, true));
    CHECK(ql_host_set_unattended_password(core, "una contraseña larga"));
    snprintf(file, sizeof file, "%s/settings.json", dir);
    before = h_read_file(file);
    REQUIRE(before != NULL);

    /* A folder where the temporary file goes makes every save fail. */
    snprintf(tmp, sizeof tmp, "%s/settings.json.tmp", dir);
    REQUIRE(mkdir(tmp, 0700) == 0);
    CHECK(!ql_host_set_allow_passwordless(core, false));
    CHECK(ql_host_allow_passwordless(core));
    CHECK(!ql_host_set_direct_enabled(core, false));
    CHECK(ql_host_direct_enabled(core));
    CHECK(!ql_viewer_set_adapt_shortcuts(core, false));
    CHECK(ql_viewer_adapt_shortcuts(core));
    CHECK(!ql_viewer_set_default_quality(core, QL_QUALITY_SPEED));
    CHECK(ql_viewer_default_quality(core) == QL_QUALITY_BALANCED);
    CHECK(!ql_host_set_unattended_password(core, NULL));
    CHECK(ql_last_error() != NULL && ql_last_error()[0] != '\0');
    CHECK(ql_host_has_unattended_password(core));
    CHECK(!ql_settings_set_password(core, "cerrojo de ajustes"));
    CHECK(ql_settings_password_is_default(core));
    after = h_read_file(file);
    CHECK_STR(after, before);
    free(after);
    free(before);

    /* The live policy kept the old flag: a viewer without password is still put to the person. */
    events = h_events_new();
    port = ql_host_start(core, 0, events, h_events_callback);
    REQUIRE(port != 0);
    REQUIRE(peer_start(&peer, port, no_password, fp, sizeof fp));
    CHECK(h_events_wait(events, 0, QL_HOST_APPROVAL_REQUESTED, 20000) >= 0);
    ql_host_stop(core);
    CHECK(h_child_line(&peer, "end", line, sizeof line, 20000));
    h_child_wait(&peer, 10000);
    ql_core_free(core);
    h_events_free(events);
    rmdir(tmp);
}

/* ---- Permissions ---- */

void group_permissions(void) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QUENLARIS_CAPTURE");
    CHECK(!ql_permission_accessibility());
    CHECK(!ql_permission_screen_recording());
    CHECK(!ql_permission_request_screen_recording());
}

void group_permissions_x(void) {
    REQUIRE(getenv("DISPLAY") != NULL);
    unsetenv("QUENLARIS_CAPTURE");
    CHECK(ql_permission_accessibility());
    CHECK(ql_permission_screen_recording());
    CHECK(ql_permission_request_screen_recording());
}

/* ---- Diagnostics report ---- */

static const char *last_line_start(const char *text) {
    size_t n = strlen(text);
    if (n == 0) return text;
    n -= 1; /* the final line feed */
    while (n > 0 && text[n - 1] != '\n') --n;
    return text + n;
}

void group_report(void) {
    char dir[600];
    QlCore *core;
    char *report, *log, *fp;
    char expected[128];

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    fp = ql_core_fingerprint(core);

    report = ql_diagnostics_report(core);
    REQUIRE(report != NULL);
    CHECK_PREFIX(report, "=== Quenlaris \xe2\x80\x94 diagnóstico ===\nVersión: 0.4.4 (linux ");
    CHECK_CONTAINS(report, "Equipo: ");
    CHECK_CONTAINS(report, " \xc2\xb7 linux ");
    snprintf(expected, sizeof expected, "\nHuella: %s\nServidor: sin conexión por ID arrancada\nRed: ", fp);
    CHECK_CONTAINS(report, expected);
    CHECK_PREFIX(last_line_start(report), "Red: ");
    CHECK(report[strlen(report) - 1] == '\n');
    CHECK(strstr(report, "Registro") == NULL);
    ql_string_free(report);

    log = ql_log_init_file(NULL, NULL);
    REQUIRE(log != NULL);
    snprintf(expected, sizeof expected, "%s/state/quenlaris/Quenlaris.log", h_home());
    CHECK_STR(log, expected);
    report = ql_diagnostics_report(core);
    REQUIRE(report != NULL);
    {
        char registro[800];
        snprintf(registro, sizeof registro, "\nRegistro: %s\n\n--- últimas líneas del registro de la app ---\n", log);
        CHECK_CONTAINS(report, registro);
        CHECK_CONTAINS(report, "Quenlaris 0.4.4 arrancó");
    }
    ql_string_free(report);

    remove(log);
    report = ql_diagnostics_report(core);
    REQUIRE(report != NULL);
    CHECK_CONTAINS(report, "--- últimas líneas del registro de la app ---\n(no se pudo leer)\n");
    ql_string_free(report);

    ql_string_free(log);
    ql_string_free(fp);
    ql_core_free(core);
}
