/* The account exports against the account test server on loopback: the exact replies, keys in
 * byte order, for login, status, password change, sync and their failures; the argument checks
 * that send nothing; the contact list; no secret in the log; private files. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account_server.h"
#include "groups.h"
#include "harness.h"

/* The server the core names: the host and port of the test server's address. */
static char server_name[128];
static char logged_out[512], ana_in[512];

static void name_the_server(void) {
    const char *url = getenv("QUENLARIS_ACCOUNTS_URL");
    const char *host = url != NULL && strstr(url, "://") != NULL ? strstr(url, "://") + 3 : "";
    snprintf(server_name, sizeof server_name, "%.*s", (int)strcspn(host, "/"), host);
    snprintf(logged_out, sizeof logged_out,
             "{\"email\":\"\",\"logged_in\":false,\"must_change_password\":false,\"name\":\"\",\"ok\":true,"
             "\"other_server\":null,\"server\":\"%s\"}",
             server_name);
    snprintf(ana_in, sizeof ana_in,
             "{\"email\":\"ana@example.com\",\"logged_in\":true,\"must_change_password\":false,\"name\":\"Ana\","
             "\"ok\":true,\"other_server\":null,\"server\":\"%s\"}",
             server_name);
}

static unsigned file_mode(const char *dir, const char *name) {
    char path[800];
    struct stat st;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    if (stat(path, &st) != 0) return 0;
    return (unsigned)(st.st_mode & 07777);
}

static bool exists_in(const char *dir, const char *name) {
    char path[800];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return access(path, F_OK) == 0;
}

/* The bearer token stored in the session file. */
static void stored_token(const char *dir, char *out, size_t size) {
    char path[800];
    char *text, *at, *end;
    out[0] = '\0';
    snprintf(path, sizeof path, "%s/account.json", dir);
    text = h_read_file(path);
    if (text == NULL) return;
    at = strstr(text, "\"token\": \"");
    if (at != NULL) {
        at += strlen("\"token\": \"");
        end = strchr(at, '"');
        if (end != NULL && (size_t)(end - at) < size) {
            memcpy(out, at, (size_t)(end - at));
            out[end - at] = '\0';
        }
    }
    free(text);
}

void group_account(void) {
    static const char *const accounts[] = {"ana@example.com:clave-ana-1:Ana",
                                           "temp@example.com:temporal-9:Tom:must_change", NULL};
    static const struct {
        const char *book;
        const char *fault;
    } bad_books[] = {
        {"{\"destino\":\"id:1\",\"alias\":\"A\"}", "libreta no válida: invalid type: map, expected a sequence"},
        {"[{\"destino\":\"id:1\"}]", "libreta no válida: missing field `alias`"},
        {"[{\"destino\":\"id:1\",\"alias\":\"A\",\"destino\":\"id:2\"}]", "libreta no válida: duplicate field `destino`"},
        {"[{\"destino\":\"id:1\",\"alias\":7}]", "libreta no válida: invalid type: integer `7`, expected a string"},
        {"[] []", "libreta no válida: trailing characters"},
    };
    HChild server;
    char dir[600], log_path[700], token[256], prefix[300], expected[600];
    char *log_file, *log_text;
    QlCore *core;
    size_t i;

    REQUIRE(h_accounts_start(&server, accounts));
    name_the_server();
    CHECK(strncmp(server_name, "127.0.0.1:", 10) == 0);
    h_temp_dir(dir, sizeof dir);
    snprintf(log_path, sizeof log_path, "%s/q.log", h_home());
    log_file = ql_log_init_file(NULL, log_path);
    CHECK(log_file != NULL);
    ql_string_free(log_file);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);

    /* A null core answers null with the last error; replies never touch it afterwards. */
    CHECK(ql_account_status(NULL) == NULL);
    CHECK(ql_account_login(NULL, "a", "b") == NULL);
    CHECK(ql_account_sync(NULL, "[]") == NULL);
    CHECK(ql_contacts_json(NULL) == NULL);
    ql_account_logout(NULL);
    CHECK_STR(ql_last_error(), "el núcleo es nulo");

    CHECK_REPLY(ql_account_status(core), logged_out);
    CHECK_REPLY(ql_account_login(core, "ana@example.com", NULL),
                "{\"error\":\"peticion\",\"mensaje\":\"faltan datos\",\"ok\":false}");
    CHECK_REPLY(ql_account_login(core, NULL, "x"), "{\"error\":\"peticion\",\"mensaje\":\"faltan datos\",\"ok\":false}");
    CHECK_REPLY(ql_account_login(core, "ana@example.com", "\xff\xfe"),
                "{\"error\":\"peticion\",\"mensaje\":\"faltan datos\",\"ok\":false}");
    CHECK(h_accounts_count(&server, "GET", "/salud") == 0);
    CHECK(h_accounts_count(&server, "POST", "/sesion") == 0);
    CHECK_REPLY(ql_account_sync(core, "[]"), "{\"error\":\"sin_sesion\",\"mensaje\":\"No has iniciado sesión.\",\"ok\":false}");

    CHECK_REPLY(ql_account_login(core, "ana@example.com", "mala"),
                "{\"error\":\"credenciales\",\"mensaje\":\"Correo o contraseña incorrectos.\",\"ok\":false}");
    h_accounts_command(&server, "fail /salud other_service");
    CHECK_REPLY(ql_account_login(core, "ana@example.com", "clave-ana-1"),
                "{\"error\":\"sin_servicio\",\"mensaje\":\"Este servidor no tiene cuentas (o no responde por HTTPS).\","
                "\"ok\":false}");
    h_accounts_command(&server, "clear");
    CHECK_REPLY(ql_account_login(core, " ana@example.com ", "clave-ana-1"), ana_in);
    CHECK_REPLY(ql_account_status(core), ana_in);
    CHECK(file_mode(dir, "account.json") == 0600);

    /* The book argument. */
    CHECK_REPLY(ql_account_sync(core, NULL), "{\"error\":\"peticion\",\"mensaje\":\"falta la libreta\",\"ok\":false}");
    for (i = 0; i < sizeof bad_books / sizeof bad_books[0]; ++i) {
        snprintf(prefix, sizeof prefix, "{\"error\":\"peticion\",\"mensaje\":\"%s", bad_books[i].fault);
        CHECK_REPLY_PREFIX(ql_account_sync(core, bad_books[i].book), prefix);
    }
    CHECK(h_accounts_count(&server, "POST", "/libreta") == 0);
    CHECK_REPLY(ql_account_sync(core, " [{\"destino\":\"id:111111111\",\"alias\":\"Casa\",\"otra\":1}] "),
                "{\"changed\":false,\"entries\":[{\"alias\":\"Casa\",\"clave_publica\":null,\"destino\":\"id:111111111\","
                "\"grupo\":null}],\"ok\":true,\"version\":1}");
    CHECK(file_mode(dir, "account-book.json") == 0600);
    CHECK_REPLY(ql_account_sync(core, "[]"), "{\"changed\":false,\"entries\":[],\"ok\":true,\"version\":2}");
    h_accounts_command(&server, "fail /libreta unknown_409");
    CHECK_REPLY(ql_account_sync(core, "[]"),
                "{\"error\":\"servidor\",\"mensaje\":\"El servidor respondió con un error: mensaje del servidor\","
                "\"ok\":false}");
    h_accounts_command(&server, "fail /libreta empty_500");
    CHECK_REPLY(ql_account_sync(core, "[]"),
                "{\"error\":\"servidor\",\"mensaje\":\"El servidor respondió con un error: HTTP 500\",\"ok\":false}");
    h_accounts_command(&server, "fail /libreta peticion_400");
    CHECK_REPLY(ql_account_sync(core, "[]"), "{\"error\":\"peticion\",\"mensaje\":\"\",\"ok\":false}");
    h_accounts_command(&server, "fail /libreta sin_sesion_401");
    CHECK_REPLY(ql_account_sync(core, "[]"),
                "{\"error\":\"sesion_caducada\",\"mensaje\":\"La sesión ha caducado o se cerró: vuelve a iniciar sesión.\","
                "\"ok\":false}");
    CHECK(!exists_in(dir, "account.json"));
    CHECK_REPLY(ql_account_status(core), logged_out);
    h_accounts_command(&server, "clear");

    /* A temporary password. */
    snprintf(expected, sizeof expected,
             "{\"email\":\"temp@example.com\",\"logged_in\":true,\"must_change_password\":true,\"name\":\"Tom\","
             "\"ok\":true,\"other_server\":null,\"server\":\"%s\"}",
             server_name);
    CHECK_REPLY(ql_account_login(core, "temp@example.com", "temporal-9"), expected);
    stored_token(dir, token, sizeof token);
    CHECK(strlen(token) == 64);
    CHECK_REPLY(ql_account_sync(core, "[]"),
                "{\"error\":\"cambiar_clave\",\"mensaje\":\"Tienes que cambiar la contraseña temporal antes de seguir.\","
                "\"ok\":false}");
    CHECK_REPLY(ql_account_change_password(core, "temporal-9", NULL),
                "{\"error\":\"peticion\",\"mensaje\":\"faltan datos\",\"ok\":false}");
    CHECK(h_accounts_count(&server, "POST", "/cuenta/clave") == 0);
    CHECK_REPLY(ql_account_change_password(core, "otra", "nueva-clave-77"),
                "{\"error\":\"clave_actual\",\"mensaje\":\"La contraseña actual no es correcta.\",\"ok\":false}");
    snprintf(expected, sizeof expected,
             "{\"email\":\"temp@example.com\",\"logged_in\":true,\"must_change_password\":false,\"name\":\"Tom\","
             "\"ok\":true,\"other_server\":null,\"server\":\"%s\"}",
             server_name);
    CHECK_REPLY(ql_account_change_password(core, "temporal-9", "nueva-clave-77"), expected);
    CHECK_REPLY_PREFIX(ql_account_sync(core, "[]"), "{\"changed\":false,\"entries\":[],\"ok\":true,\"version\":0}");

    ql_account_logout(core);
    CHECK(h_accounts_count(&server, "DELETE", "/sesion") == 1);
    CHECK(!exists_in(dir, "account.json"));
    CHECK(!exists_in(dir, "account-book.json"));
    CHECK_REPLY(ql_account_status(core), logged_out);
    CHECK_STR(ql_last_error(), "el núcleo es nulo");

    /* Nothing secret in the log. */
    log_text = h_read_file(log_path);
    CHECK(log_text != NULL);
    if (log_text != NULL) {
        snprintf(expected, sizeof expected, "cuenta: sesión iniciada como ana@example.com en %s", server_name);
        CHECK_CONTAINS(log_text, expected);
        CHECK(strstr(log_text, token) == NULL);
        CHECK(strstr(log_text, "clave-ana-1") == NULL);
        CHECK(strstr(log_text, "temporal-9") == NULL);
        CHECK(strstr(log_text, "nueva-clave-77") == NULL);
        free(log_text);
    }
    ql_core_free(core);
    h_accounts_stop(&server);
}

void group_contacts(void) {
    char dir[600], path[700];
    QlCore *core;
    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    CHECK_REPLY(ql_contacts_json(core), "[]");
    ql_core_free(core);

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    ql_core_free(core);
    snprintf(path, sizeof path, "%s/settings.json", dir);
    h_write_file(path,
                 "{\"trusted_keys\":[],\"blocked_keys\":[],\"require_confirmation\":false,\"contacts\":["
                 "{\"notes\":\"n\",\"public_key\":\"k1\",\"alias\":\"Ana\"},"
                 "{\"alias\":\"Bea\",\"device_id\":123456789,\"public_key\":\"k2\",\"last_address\":\"1.2.3.4:7777\"}]}");
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    CHECK_REPLY(ql_contacts_json(core),
                "[{\"alias\":\"Ana\",\"device_id\":null,\"public_key\":\"k1\",\"last_address\":null,\"notes\":\"n\"},"
                "{\"alias\":\"Bea\",\"device_id\":123456789,\"public_key\":\"k2\",\"last_address\":\"1.2.3.4:7777\","
                "\"notes\":null}]");
    ql_core_free(core);
}
