/* The profile exports: links and program files signed with the tests' throw-away publisher key
 * (made in the build tree by the signing tool), applied, repeated and refused, with the exact
 * replies; the lock state in the status; a failed save that changes nothing. */
#define _GNU_SOURCE
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account_server.h"
#include "groups.h"
#include "harness.h"

#ifndef QL_TEST_PUBLISHER_SECRET
#error "QL_TEST_PUBLISHER_SECRET must name the tests' publisher key"
#endif

#define NO_PROFILE "{\"error\":\"peticion\",\"mensaje\":\"no lleva ningún perfil\",\"ok\":false}"
#define NOT_SIGNED "{\"error\":\"peticion\",\"mensaje\":\"el perfil no está firmado por el servidor de Quenlaris\",\"ok\":false}"
#define NOT_APPLIED "{\"applied\":false,\"ok\":true}"

/* The link of a document: "quenlaris:perfil?d=" and its hexadecimal (caller frees). */
static char *link_of(const char *document, bool upper) {
    static const char lower_digits[] = "0123456789abcdef", upper_digits[] = "0123456789ABCDEF";
    const char *digits = upper ? upper_digits : lower_digits;
    size_t n = strlen(document), i;
    char *out = malloc(strlen("quenlaris:perfil?d=") + 2 * n + 1);
    char *at;
    strcpy(out, "quenlaris:perfil?d=");
    at = out + strlen(out);
    for (i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)document[i];
        *at++ = digits[c >> 4];
        *at++ = digits[c & 15];
    }
    *at = '\0';
    return out;
}

static bool sign(char *out, size_t size, const char *key, const char *datos) {
    const char *args[] = {"sign", key, "--datos", datos, NULL};
    return h_sign_tool(out, size, args);
}

static bool sign_profile(char *out, size_t size, const char *server, const char *name, bool lock) {
    const char *args[] = {"sign", QL_TEST_PUBLISHER_SECRET, "--servidor", server, "--nombre", name,
                          lock ? "--bloquear" : NULL, NULL};
    return h_sign_tool(out, size, args);
}

static char *apply_document(QlCore *core, const char *document) {
    char *link = link_of(document, false);
    char *reply = ql_profile_apply(core, link);
    free(link);
    return reply;
}

/* The offset of the signature text inside a document made by the tool. */
static char *firma_of(char *document) {
    char *at = strstr(document, "\"firma\":\"");
    return at == NULL ? NULL : at + strlen("\"firma\":\"");
}

static void write_bytes(const char *path, const char *bytes, size_t n) {
    FILE *f = fopen(path, "wb");
    if (f == NULL) return;
    fwrite(bytes, 1, n, f);
    fclose(f);
}

/* "QLPERFIL" "1" document n "QLPERFIL" "1" after `prefix` bytes of program; `n` as given. */
static void write_trailer(const char *path, const char *document, size_t doc_len, unsigned n, size_t prefix) {
    size_t total = prefix + 9 + doc_len + 4 + 9;
    char *bytes = calloc(total, 1);
    size_t at = prefix;
    memset(bytes, 0x7f, prefix);
    memcpy(bytes + at, "QLPERFIL1", 9);
    at += 9;
    memcpy(bytes + at, document, doc_len);
    at += doc_len;
    bytes[at++] = (char)(n & 0xff);
    bytes[at++] = (char)((n >> 8) & 0xff);
    bytes[at++] = (char)((n >> 16) & 0xff);
    bytes[at++] = (char)((n >> 24) & 0xff);
    memcpy(bytes + at, "QLPERFIL1", 9);
    write_bytes(path, bytes, total);
    free(bytes);
}

/* The document padded with blanks before its closing brace to exactly `size` bytes. */
static char *padded(const char *document, size_t size) {
    size_t n = strlen(document);
    char *out = malloc(size + 1);
    memcpy(out, document, n - 1);
    memset(out + n - 1, ' ', size - n);
    out[size - 1] = '}';
    out[size] = '\0';
    return out;
}

void group_profile(void) {
    char dir[600], keys[600], path[800], other_key[800];
    char locked[2048], unlocked[2048], doc[2048], bad[2048];
    char *link, *big;
    QlCore *core;
    size_t i;
    static const char *const bad_datos[] = {
        "{\"v\":2,\"tipo\":\"perfil\",\"servidor\":\"s:1\"}",
        "{\"v\":1.0,\"tipo\":\"perfil\",\"servidor\":\"s:1\"}",
        "{\"v\":1,\"tipo\":\"otro\",\"servidor\":\"s:1\"}",
        "{\"v\":1,\"tipo\":\"perfil\",\"servidor\":\"  \"}",
    };

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    CHECK(ql_profile_status(NULL) == NULL);
    CHECK(ql_profile_apply(NULL, "quenlaris:") == NULL);
    CHECK_STR(ql_last_error(), "el núcleo es nulo");
    CHECK_REPLY(ql_profile_status(core), "{\"ok\":true}");
    CHECK_REPLY(ql_profile_apply(core, NULL), "{\"error\":\"peticion\",\"mensaje\":\"falta el perfil\",\"ok\":false}");

    /* A profile may pin its server with the key fingerprint ("huella"); a bad one refuses it. */
    {
        char pinned[2048];
        REQUIRE(sign(pinned, sizeof pinned, QL_TEST_PUBLISHER_SECRET,
                     "{\"v\":1,\"tipo\":\"perfil\",\"servidor\":\"Fijo.Example:9000\",\"nombre\":\"Fijado\","
                     "\"huella\":\"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff\"}"));
        CHECK_REPLY(apply_document(core, pinned),
                    "{\"applied\":true,\"locked\":false,\"name\":\"Fijado\",\"ok\":true,\"server\":"
                    "\"fijo.example:9000 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\"}");
        link = ql_rendezvous_server(core);
        CHECK_STR(link, "fijo.example:9000 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
        ql_string_free(link);
        REQUIRE(sign(pinned, sizeof pinned, QL_TEST_PUBLISHER_SECRET,
                     "{\"v\":1,\"tipo\":\"perfil\",\"servidor\":\"fijo.example:9000\",\"huella\":\"0011\"}"));
        CHECK_REPLY(apply_document(core, pinned), NOT_SIGNED);
        CHECK(ql_rendezvous_set_server(core, NULL));
    }

    /* A signed link applies a locked profile; the same document again changes nothing. */
    REQUIRE(sign_profile(locked, sizeof locked, " rdv.example:9000 ", "Empresa", true));
    CHECK_REPLY(apply_document(core, locked),
                "{\"applied\":true,\"locked\":true,\"name\":\"Empresa\",\"ok\":true,\"server\":\"rdv.example:9000\"}");
    CHECK_REPLY(ql_profile_status(core), "{\"locked\":true,\"name\":\"Empresa\",\"ok\":true,\"server\":\"rdv.example:9000\"}");
    CHECK_REPLY(apply_document(core, locked), NOT_APPLIED);
    /* Upper-case hexadecimal in the link, and the signature in upper case with blanks around it. */
    link = link_of(locked, true);
    CHECK_REPLY(ql_profile_apply(core, link), NOT_APPLIED);
    free(link);
    {
        char *firma = firma_of(locked);
        REQUIRE(firma != NULL);
        snprintf(doc, sizeof doc, "%.*s  ", (int)(firma - locked), locked);
        for (i = 0; firma[i] != '"'; ++i) {
            size_t len = strlen(doc);
            doc[len] = (char)toupper((unsigned char)firma[i]);
            doc[len + 1] = '\0';
        }
        strcat(doc, " \"}");
        CHECK_REPLY(apply_document(core, doc), NOT_APPLIED);
    }

    /* Refusals: not signed. */
    snprintf(bad, sizeof bad, "%s", locked);
    {
        char *firma = firma_of(bad);
        REQUIRE(firma != NULL);
        firma[5] = firma[5] == '0' ? '1' : '0';
        CHECK_REPLY(apply_document(core, bad), NOT_SIGNED);
    }
    h_temp_dir(keys, sizeof keys);
    {
        const char *args[] = {"keygen", keys, NULL};
        CHECK(h_sign_tool(doc, sizeof doc, args));
    }
    snprintf(other_key, sizeof other_key, "%s/publisher.key", keys);
    REQUIRE(sign(doc, sizeof doc, other_key, "{\"v\":1,\"tipo\":\"perfil\",\"servidor\":\"s:1\"}"));
    CHECK_REPLY(apply_document(core, doc), NOT_SIGNED);
    for (i = 0; i < sizeof bad_datos / sizeof bad_datos[0]; ++i) {
        REQUIRE(sign(doc, sizeof doc, QL_TEST_PUBLISHER_SECRET, bad_datos[i]));
        CHECK_REPLY(apply_document(core, doc), NOT_SIGNED);
    }
    /* Refusals: no profile. */
    CHECK_REPLY(apply_document(core, "{\"datos\":\"{}\"}"), NO_PROFILE);
    CHECK_REPLY(ql_profile_apply(core, "quenlaris:perfil"), NO_PROFILE);
    CHECK_REPLY(ql_profile_apply(core, "quenlaris:perfil?d=7b7"), NO_PROFILE);
    CHECK_REPLY(ql_profile_apply(core, "quenlaris:perfil?d=7g"), NO_PROFILE);
    link = link_of(locked, false);
    snprintf(doc, sizeof doc, "%s&id=00", link);
    CHECK_REPLY(ql_profile_apply(core, doc), NO_PROFILE);
    free(link);
    big = malloc(131074 + 32);
    strcpy(big, "quenlaris:perfil?d=");
    memset(big + strlen(big), '0', 131074);
    big[strlen("quenlaris:perfil?d=") + 131074] = '\0';
    CHECK_REPLY(ql_profile_apply(core, big), NO_PROFILE);
    free(big);
    /* A value of exactly 131,072 characters is read (the document in force, padded). */
    big = padded(locked, 65536);
    CHECK_REPLY(apply_document(core, big), NOT_APPLIED);
    /* Files: 12 bytes, n over the limit, a wrong leading magic; then n = 65,536 in 65,558 bytes. */
    snprintf(path, sizeof path, "%s/corto", dir);
    write_bytes(path, "QLPERFIL1234", 12);
    CHECK_REPLY(ql_profile_apply(core, path), NO_PROFILE);
    snprintf(path, sizeof path, "%s/grande", dir);
    write_trailer(path, big, 65536, 65537, 10);
    CHECK_REPLY(ql_profile_apply(core, path), NO_PROFILE);
    write_trailer(path, big, 65536, 65536, 0);
    CHECK_REPLY(ql_profile_apply(core, path), NOT_APPLIED);
    free(big);
    snprintf(path, sizeof path, "%s/cabeza", dir);
    write_trailer(path, locked, strlen(locked), (unsigned)strlen(locked), 100);
    {
        FILE *f = fopen(path, "r+b");
        if (f != NULL) {
            fseek(f, 100, SEEK_SET);
            fputc('X', f);
            fclose(f);
        }
    }
    CHECK_REPLY(ql_profile_apply(core, path), NO_PROFILE);
    /* A capitalised scheme is a path. */
    link = link_of(locked, false);
    link[0] = 'Q';
    CHECK_REPLY(ql_profile_apply(core, link), NO_PROFILE);
    free(link);
    CHECK_REPLY(ql_profile_status(core), "{\"locked\":true,\"name\":\"Empresa\",\"ok\":true,\"server\":\"rdv.example:9000\"}");

    /* An unlocked profile for another server, from a link after blanks, lifts the lock. */
    REQUIRE(sign_profile(unlocked, sizeof unlocked, "b.example:9000", "Libre", false));
    link = link_of(unlocked, false);
    snprintf(doc, sizeof doc, " \t\n%s", link);
    free(link);
    CHECK_REPLY(ql_profile_apply(core, doc),
                "{\"applied\":true,\"locked\":false,\"name\":\"Libre\",\"ok\":true,\"server\":\"b.example:9000\"}");

    /* A program file with a signed trailer. */
    {
        char program[800], signed_program[800];
        const char *args[] = {"trailer", QL_TEST_PUBLISHER_SECRET, program, signed_program,
                              "--servidor", "c.example:9000", "--nombre", "Archivo", "--bloquear", NULL};
        snprintf(program, sizeof program, "%s/programa", dir);
        snprintf(signed_program, sizeof signed_program, "%s/programa firmado", dir);
        write_bytes(program, "\x7f" "ELF programa", 13);
        REQUIRE(h_sign_tool(doc, sizeof doc, args));
        CHECK_REPLY(ql_profile_apply(core, signed_program),
                    "{\"applied\":true,\"locked\":true,\"name\":\"Archivo\",\"ok\":true,\"server\":\"c.example:9000\"}");
    }

    /* A failed save answers the configuration's error and changes nothing. */
    snprintf(path, sizeof path, "%s/settings.json.tmp", dir);
    CHECK(mkdir(path, 0700) == 0);
    CHECK_REPLY_PREFIX(apply_document(core, unlocked), "{\"error\":\"peticion\",\"mensaje\":\"");
    CHECK_REPLY(ql_profile_status(core), "{\"locked\":true,\"name\":\"Archivo\",\"ok\":true,\"server\":\"c.example:9000\"}");
    ql_core_free(core);
    /* What was saved is what a new core reads. */
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    CHECK_REPLY(ql_profile_status(core), "{\"locked\":true,\"name\":\"Archivo\",\"ok\":true,\"server\":\"c.example:9000\"}");
    ql_core_free(core);
}

/* A running rendezvous and a profile applied for real: an application stops it (a fresh start is
 * then accepted), the same document again leaves it running, and the lock holds the setter to the
 * stored server until an unlocked profile lifts it. */
void group_profile_rendezvous(void) {
    char dir[600], state[700], server_text[64], locked[2048], unlocked[2048], want[512], *text, *report;
    HChild server;
    HEvents *events;
    QlCore *core;
    int port, i, mark;
    uint32_t id;

    setenv("QUENLARIS_OUTBOUND_PROBE", "127.0.0.1:80", 1);
    unsetenv("QUENLARIS_RENDEZVOUS");
    h_temp_dir(state, sizeof state);
    strcat(state, "/bindings.json");
    port = rendezvous_server_start(&server, 0, state);
    REQUIRE(port > 0);
    snprintf(server_text, sizeof server_text, "127.0.0.1:%d", port);

    h_temp_dir(dir, sizeof dir);
    core = ql_core_new(dir);
    REQUIRE(core != NULL);
    REQUIRE(ql_rendezvous_set_server(core, server_text));
    events = h_events_new();
    REQUIRE(ql_rendezvous_start(core, events, h_events_callback));
    i = h_events_wait(events, 0, QL_HOST_RENDEZVOUS_REGISTERED, 30000);
    REQUIRE(i >= 0);
    id = h_events_get(events, i).code;
    CHECK(ql_rendezvous_device_id(core) == id);

    /* Extra servers stored before any lock. */
    REQUIRE(ql_rendezvous_set_extra_servers(core, "e.example:1"));

    /* A locked profile for the same server: applied, and rendezvous is stopped. */
    REQUIRE(sign_profile(locked, sizeof locked, server_text, "Empresa", true));
    snprintf(want, sizeof want, "{\"applied\":true,\"locked\":true,\"name\":\"Empresa\",\"ok\":true,\"server\":\"%s\"}",
             server_text);
    CHECK_REPLY(apply_document(core, locked), want);
    CHECK(ql_rendezvous_device_id(core) == 0);
    report = ql_diagnostics_report(core);
    CHECK_CONTAINS(report, "Servidor: sin conexión por ID arrancada\n");
    ql_string_free(report);
    /* Stopped, not merely disconnected: the caller may start it again, and the ID is kept. */
    mark = h_events_count(events);
    REQUIRE(ql_rendezvous_start(core, events, h_events_callback));
    i = h_events_wait(events, mark, QL_HOST_RENDEZVOUS_REGISTERED, 30000);
    REQUIRE(i >= 0);
    CHECK(h_events_get(events, i).code == id);

    /* The same document again changes nothing and leaves rendezvous running. */
    CHECK_REPLY(apply_document(core, locked), NOT_APPLIED);
    CHECK(ql_rendezvous_device_id(core) == id);
    CHECK(!ql_rendezvous_start(core, events, h_events_callback));
    CHECK_STR(ql_last_error(), "el rendezvous ya está en marcha");

    /* The lock: another server and no server are refused (rendezvous untouched), the stored one
     * is accepted. */
    CHECK(!ql_rendezvous_set_server(core, "otro.example:9000"));
    CHECK_STR(ql_last_error(), "El servidor de conexión de este equipo lo fija su configuración y no se puede cambiar.");
    CHECK(!ql_rendezvous_set_server(core, NULL));
    CHECK_STR(ql_last_error(), "El servidor de conexión de este equipo lo fija su configuración y no se puede cambiar.");
    CHECK(ql_rendezvous_device_id(core) == id);
    text = ql_rendezvous_server(core);
    CHECK_STR(text, server_text);
    ql_string_free(text);
    CHECK(ql_rendezvous_set_server(core, server_text));
    /* Extra servers would sidestep the lock: a changed list is refused, the stored one kept. */
    CHECK(!ql_rendezvous_set_extra_servers(core, "f.example:1"));
    CHECK_STR(ql_last_error(), "El servidor de conexión de este equipo lo fija su configuración y no se puede cambiar.");
    CHECK(!ql_rendezvous_set_extra_servers(core, NULL));
    CHECK(ql_rendezvous_set_extra_servers(core, " e.example:1\n"));
    text = ql_rendezvous_extra_servers(core);
    CHECK_CONTAINS(text, "\"servidor\":\"e.example:1\"");
    CHECK(strstr(text, "f.example") == NULL);
    ql_string_free(text);

    /* An unlocked profile for another server lifts the lock. */
    REQUIRE(sign_profile(unlocked, sizeof unlocked, "b.example:9000", "Libre", false));
    CHECK_REPLY(apply_document(core, unlocked),
                "{\"applied\":true,\"locked\":false,\"name\":\"Libre\",\"ok\":true,\"server\":\"b.example:9000\"}");
    text = ql_rendezvous_server(core);
    CHECK_STR(text, "b.example:9000");
    ql_string_free(text);
    CHECK(ql_rendezvous_set_server(core, "otro.example:9000"));
    CHECK(ql_rendezvous_set_server(core, NULL));
    CHECK(ql_rendezvous_server(core) == NULL);
    CHECK(ql_rendezvous_set_extra_servers(core, NULL));

    ql_core_free(core);
    h_events_free(events);
    rendezvous_server_stop(&server);
}
