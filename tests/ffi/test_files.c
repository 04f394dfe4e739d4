/* File transfers and the host's file system through the C interface: two cores in one process on
 * loopback, real temporary folders on both sides (one machine, so the host's paths are local too). */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_checks.h"
#include "groups.h"
#include "harness.h"
#include "session_host.h"
#include "session_rec.h"

enum { WAIT = 30000 };

static bool exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

/* The first event at or after `from` of that kind for that id (transfer or request); -1 if none. */
static int wait_for(VRec *rec, int from, uint32_t kind, uint32_t id, int ms) {
    int64_t until = h_now_ms() + ms;
    for (;;) {
        int left = (int)(until - h_now_ms()), i = v_wait(rec, from, kind, left > 0 ? left : 0);
        if (i < 0) return -1;
        if (v_get(rec, i).raw.code == id) return i;
        from = i + 1;
    }
}

static int count_for(VRec *rec, uint32_t kind, uint32_t id) {
    int i, n = v_count(rec), count = 0;
    for (i = 0; i < n; ++i) {
        VEvent e = v_get(rec, i);
        if (e.raw.kind == kind && e.raw.code == id) ++count;
    }
    return count;
}

/* A new recorder in `*rec` (frames left undecoded) and a started session with the host in `mode`
 * reporting to it; NULL on failure. */
static QlSession *connect_started(Host *h, VRec **rec, uint32_t mode) {
    QlSession *s;
    *rec = v_rec_new();
    v_rec_decode(*rec, false);
    s = ql_session_connect(h->core, h->address, h->key, h->password, mode, 0, *rec, v_callback);
    if (s == NULL) return NULL;
    if (v_wait(*rec, 0, QL_VIEWER_STARTED, WAIT) < 0) {
        ql_session_free(s);
        return NULL;
    }
    return s;
}

/* The progress series of one transfer: at least one, all in one direction with the true total,
 * never going back nor past the total. */
static void check_progress(VRec *rec, uint32_t id, uint32_t direction, uint64_t total) {
    int i, n = v_count(rec), seen = 0;
    uint64_t last = 0;
    for (i = 0; i < n; ++i) {
        VEvent e = v_get(rec, i);
        if (e.raw.kind != QL_VIEWER_FILE_PROGRESS || e.raw.code != id) continue;
        ++seen;
        CHECK(e.raw.arg == direction);
        CHECK(e.raw.total == total);
        CHECK(e.raw.done >= last && e.raw.done <= total);
        last = e.raw.done;
    }
    CHECK(seen > 0);
}

/* One transfer ended once: `complete` COMPLETE events and the rest FAILED, neither again later. */
static void check_one_outcome(VRec *rec, uint32_t id, bool complete) {
    h_sleep_ms(300);
    CHECK(count_for(rec, QL_VIEWER_FILE_COMPLETE, id) == (complete ? 1 : 0));
    CHECK(count_for(rec, QL_VIEWER_FILE_FAILED, id) == (complete ? 0 : 1));
}

void group_files_transfers(void) {
    enum { SIZE = 300007 };
    Host a;
    VRec *rec;
    QlSession *s;
    char src_dir[600], src[700], inbox[700], landed[800], second[800], local[700], got[800], remote[600],
        uploaded[800], missing[800];
    uint32_t id;
    int i;
    VEvent e;

    REQUIRE(host_start(&a));
    s = connect_started(&a, &rec, QL_MODE_CONTROL);
    REQUIRE(s != NULL);
    h_temp_dir(src_dir, sizeof src_dir);
    snprintf(src, sizeof src, "%s/informe.pdf", src_dir);
    REQUIRE(write_pattern(src, SIZE, 7));
    /* The host keeps what it receives in the downloads folder under this test's own home. */
    snprintf(inbox, sizeof inbox, "%s/Downloads/Quenlaris", h_home());

    /* Send: announced, progress from this side, complete once the file is on the host's disk. */
    id = ql_session_send_file(s, src);
    CHECK(id == 1);
    i = wait_for(rec, 0, QL_VIEWER_FILE_OUTGOING, id, WAIT);
    REQUIRE(i >= 0);
    e = v_get(rec, i);
    CHECK_STR(e.text, "informe.pdf");
    CHECK(e.raw.total == SIZE);
    REQUIRE(wait_for(rec, i, QL_VIEWER_FILE_COMPLETE, id, WAIT) > i);
    check_one_outcome(rec, id, true);
    check_progress(rec, id, 1, SIZE);
    snprintf(landed, sizeof landed, "%s/informe.pdf", inbox);
    CHECK(same_bytes(src, landed));

    /* The same name again is numbered, the first copy untouched. */
    id = ql_session_send_file(s, src);
    CHECK(id == 2);
    REQUIRE(wait_for(rec, 0, QL_VIEWER_FILE_COMPLETE, id, WAIT) >= 0);
    check_one_outcome(rec, id, true);
    snprintf(second, sizeof second, "%s/informe (1).pdf", inbox);
    CHECK(same_bytes(src, second));
    CHECK(same_bytes(src, landed));

    /* Download into a local folder that does not exist yet: incoming, progress, the local path. */
    snprintf(local, sizeof local, "%s/bajadas/nuevas", src_dir);
    id = ql_session_fs_download(s, landed, local);
    CHECK(id == 3);
    i = wait_for(rec, 0, QL_VIEWER_FILE_INCOMING, id, WAIT);
    REQUIRE(i >= 0);
    e = v_get(rec, i);
    CHECK_STR(e.text, "informe.pdf");
    CHECK(e.raw.total == SIZE);
    i = wait_for(rec, i, QL_VIEWER_FILE_COMPLETE, id, WAIT);
    REQUIRE(i >= 0);
    snprintf(got, sizeof got, "%s/informe.pdf", local);
    CHECK_STR(v_get(rec, i).text, got);
    check_one_outcome(rec, id, true);
    check_progress(rec, id, 0, SIZE);
    CHECK(same_bytes(src, got));

    /* Upload into a chosen folder of the host. */
    h_temp_dir(remote, sizeof remote);
    id = ql_session_fs_upload(s, src, remote);
    CHECK(id == 4);
    i = wait_for(rec, 0, QL_VIEWER_FILE_OUTGOING, id, WAIT);
    CHECK(i >= 0);
    REQUIRE(wait_for(rec, 0, QL_VIEWER_FILE_COMPLETE, id, WAIT) >= 0);
    check_one_outcome(rec, id, true);
    check_progress(rec, id, 1, SIZE);
    snprintf(uploaded, sizeof uploaded, "%s/informe.pdf", remote);
    CHECK(same_bytes(src, uploaded));
    CHECK(entries_in(remote) == 1);

    /* A missing remote file fails once, with the host's cause in words, and nothing appears
     * locally. */
    snprintf(missing, sizeof missing, "%s/no-existe.bin", remote);
    id = ql_session_fs_download(s, missing, local);
    CHECK(id == 5);
    i = wait_for(rec, 0, QL_VIEWER_FILE_FAILED, id, WAIT);
    REQUIRE(i >= 0);
    CHECK_STR(v_get(rec, i).text, "no existe en el otro equipo");
    check_one_outcome(rec, id, false);
    CHECK(count_for(rec, QL_VIEWER_FILE_INCOMING, id) == 0);
    CHECK(entries_in(local) == 1);

    /* A file that cannot be read here fails once without a word to the host. */
    snprintf(missing, sizeof missing, "%s/no-existe.txt", src_dir);
    id = ql_session_send_file(s, missing);
    CHECK(id == 6);
    CHECK(wait_for(rec, 0, QL_VIEWER_FILE_FAILED, id, WAIT) >= 0);
    check_one_outcome(rec, id, false);
    CHECK(entries_in(inbox) == 2);

    /* Absent texts are refused with 0, and use up no transfer. */
    CHECK(ql_session_send_file(s, NULL) == 0);
    CHECK(ql_session_fs_download(s, NULL, local) == 0);
    CHECK(ql_session_fs_upload(s, NULL, remote) == 0);

    ql_session_free(s);
    v_rec_mark_freed(rec);
    h_sleep_ms(200);
    CHECK(v_rec_after_free(rec) == 0);
    v_check_every_event(rec);
    v_rec_free(rec);
    host_end(&a);
}

/* The answer to one request: its index after `from`, with the request's id. */
static VEvent answer(VRec *rec, int from, uint32_t kind, uint32_t request) {
    int i = wait_for(rec, from, kind, request, WAIT);
    VEvent none;
    if (i >= 0) return v_get(rec, i);
    h_fail(__FILE__, __LINE__, "sin respuesta %u a la petición %u", kind, request);
    memset(&none, 0, sizeof none);
    none.raw.kind = 0xffffffffu;
    return none;
}

static void check_done(VRec *rec, uint32_t request, const char *error) {
    VEvent e = answer(rec, 0, QL_VIEWER_FS_DONE, request);
    if (e.raw.kind != QL_VIEWER_FS_DONE) return;
    CHECK(e.raw.arg == (error == NULL ? 1u : 0u));
    CHECK(e.has_text);
    CHECK_STR(e.text, error == NULL ? "" : error);
}

void group_files_fs(void) {
    Host a;
    VRec *rec;
    QlSession *s;
    char root[600], real[PATH_MAX], parent[PATH_MAX], path[800], other[800], want[2 * PATH_MAX + 128], file_a[800];
    VEvent e;
    uint32_t request = 100;
    size_t k;

    REQUIRE(host_start(&a));
    s = connect_started(&a, &rec, QL_MODE_FILES);
    REQUIRE(s != NULL);

    /* A tree on the host: folders first, then files, each in letter order regardless of case. */
    h_temp_dir(root, sizeof root);
    REQUIRE(realpath(root, real) != NULL);
    snprintf(parent, sizeof parent, "%s", real);
    *strrchr(parent, '/') = '\0';
    snprintf(path, sizeof path, "%s/z", root);
    mkdir(path, 0700);
    snprintf(path, sizeof path, "%s/C", root);
    mkdir(path, 0700);
    snprintf(file_a, sizeof file_a, "%s/A", root);
    h_write_file(file_a, "aaa");
    snprintf(path, sizeof path, "%s/b", root);
    h_write_file(path, "bbbbb");

    CHECK(ql_session_fs_list(s, ++request, root));
    e = answer(rec, 0, QL_VIEWER_FS_LISTING, request);
    CHECK(e.raw.arg == 1);
    snprintf(want, sizeof want, "{\"path\":\"%s\",\"parent\":\"%s\",\"entries\":[{\"name\":\"C\",\"is_dir\":true,",
             real, parent);
    CHECK_PREFIX(e.text, want);
    {
        const char *c = strstr(e.text, "{\"name\":\"C\""), *z = strstr(e.text, "{\"name\":\"z\"");
        const char *fa = strstr(e.text, "{\"name\":\"A\",\"is_dir\":false,\"size\":3,\"modified\":");
        const char *fb = strstr(e.text, "{\"name\":\"b\",\"is_dir\":false,\"size\":5,\"modified\":");
        CHECK(c != NULL && z != NULL && fa != NULL && fb != NULL);
        CHECK(c < z && z < fa && fa < fb);
        CHECK(strstr(e.text, "\"modified\":0") == NULL);
        CHECK(strcmp(e.text + strlen(e.text) - 3, "}]}") == 0);
    }
    /* The root has no parent: null, not a text. */
    CHECK(ql_session_fs_list(s, ++request, "/"));
    e = answer(rec, 0, QL_VIEWER_FS_LISTING, request);
    CHECK(e.raw.arg == 1);
    CHECK_PREFIX(e.text, "{\"path\":\"/\",\"parent\":null,\"entries\":[");
    /* No path: the host's home folder. */
    CHECK(ql_session_fs_list(s, ++request, NULL));
    e = answer(rec, 0, QL_VIEWER_FS_LISTING, request);
    CHECK(e.raw.arg == 1);
    {
        char home[PATH_MAX], prefix[PATH_MAX + 16];
        REQUIRE(realpath(h_home(), home) != NULL);
        snprintf(prefix, sizeof prefix, "{\"path\":\"%s\",", home);
        CHECK_PREFIX(e.text, prefix);
    }

    /* Listing errors. */
    {
        struct { const char *name; const char *error; } cases[] = {
            {"A", "No es una carpeta."},
            {"nada", "No se encontró."},
        };
        for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
            snprintf(path, sizeof path, "%s/%s", root, cases[k].name);
            CHECK(ql_session_fs_list(s, ++request, path));
            e = answer(rec, 0, QL_VIEWER_FS_LISTING, request);
            CHECK(e.raw.arg == 0);
            CHECK_STR(e.text, cases[k].error);
        }
    }

    /* New folder, then its refusals. */
    CHECK(ql_session_fs_mkdir(s, ++request, root, "nueva"));
    check_done(rec, request, NULL);
    snprintf(path, sizeof path, "%s/nueva", root);
    CHECK(exists(path));
    {
        struct { const char *name; const char *error; } cases[] = {
            {"nueva", "Ya existe."},
            {"A", "Ya existe."},
            {"otra/sub", "nombre no válido"},
            {"..", "nombre no válido"},
        };
        for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
            CHECK(ql_session_fs_mkdir(s, ++request, root, cases[k].name));
            check_done(rec, request, cases[k].error);
        }
        snprintf(path, sizeof path, "%s/otra", root);
        CHECK(!exists(path));
    }

    /* Rename, then onto a taken name: refused, nothing changed. */
    snprintf(path, sizeof path, "%s/nueva", root);
    CHECK(ql_session_fs_rename(s, ++request, path, "renombrada"));
    check_done(rec, request, NULL);
    snprintf(other, sizeof other, "%s/renombrada", root);
    CHECK(exists(other) && !exists(path));
    snprintf(path, sizeof path, "%s/b", root);
    CHECK(ql_session_fs_rename(s, ++request, path, "A"));
    check_done(rec, request, "Ya existe.");
    {
        char *text = h_read_file(file_a);
        CHECK_STR(text, "aaa");
        free(text);
        text = h_read_file(path);
        CHECK_STR(text, "bbbbb");
        free(text);
    }
    snprintf(path, sizeof path, "%s/nada", root);
    CHECK(ql_session_fs_rename(s, ++request, path, "algo"));
    check_done(rec, request, "No se encontró.");

    /* Delete a folder with content, then something missing. */
    snprintf(path, sizeof path, "%s/renombrada/dentro.txt", root);
    h_write_file(path, "x");
    CHECK(ql_session_fs_delete(s, ++request, other));
    check_done(rec, request, NULL);
    CHECK(!exists(other));
    CHECK(ql_session_fs_delete(s, ++request, other));
    check_done(rec, request, "No se encontró.");
    CHECK(entries_in(root) == 4);

    /* Absent texts queue nothing. */
    CHECK(!ql_session_fs_delete(s, ++request, NULL));
    CHECK(!ql_session_fs_rename(s, ++request, root, NULL));
    CHECK(!ql_session_fs_rename(s, ++request, NULL, "x"));
    CHECK(!ql_session_fs_mkdir(s, ++request, root, NULL));
    h_sleep_ms(300);
    CHECK(count_for(rec, QL_VIEWER_FS_DONE, request) == 0);

    ql_session_free(s);
    v_rec_mark_freed(rec);
    h_sleep_ms(200);
    CHECK(v_rec_after_free(rec) == 0);
    v_check_every_event(rec);
    v_rec_free(rec);
    host_end(&a);
}

/* A view-only session sends nothing the host would refuse: every file command fails at once. */
void group_files_view_only(void) {
    Host a;
    VRec *rec;
    QlSession *s;
    char dir[600], src[700], inbox[700];
    uint32_t ids[3];
    size_t k;
    VEvent e;

    REQUIRE(host_start(&a));
    s = connect_started(&a, &rec, QL_MODE_VIEW);
    REQUIRE(s != NULL);
    h_temp_dir(dir, sizeof dir);
    snprintf(src, sizeof src, "%s/nota.txt", dir);
    h_write_file(src, "hola");

    ids[0] = ql_session_send_file(s, src);
    ids[1] = ql_session_fs_upload(s, src, dir);
    ids[2] = ql_session_fs_download(s, src, dir);
    for (k = 0; k < 3; ++k) {
        CHECK(ids[k] == k + 1);
        e = answer(rec, 0, QL_VIEWER_FILE_FAILED, ids[k]);
        CHECK_STR(e.text, "Sin permiso.");
    }
    CHECK(ql_session_fs_list(s, 7, dir));
    e = answer(rec, 0, QL_VIEWER_FS_LISTING, 7);
    CHECK(e.raw.arg == 0);
    CHECK_STR(e.text, "Sin permiso.");
    CHECK(ql_session_fs_mkdir(s, 8, dir, "nueva"));
    CHECK(ql_session_fs_rename(s, 9, src, "otra.txt"));
    CHECK(ql_session_fs_delete(s, 10, src));
    for (k = 8; k <= 10; ++k) check_done(rec, (uint32_t)k, "Sin permiso.");

    h_sleep_ms(300);
    for (k = 0; k < 3; ++k) {
        CHECK(count_for(rec, QL_VIEWER_FILE_FAILED, ids[k]) == 1);
        CHECK(count_for(rec, QL_VIEWER_FILE_OUTGOING, ids[k]) == 0);
        CHECK(count_for(rec, QL_VIEWER_FILE_INCOMING, ids[k]) == 0);
    }
    /* Nothing changed on either side, and the session goes on. */
    CHECK(entries_in(dir) == 1);
    snprintf(inbox, sizeof inbox, "%s/Downloads/Quenlaris", h_home());
    CHECK(entries_in(inbox) <= 0);
    CHECK(v_count_kind(rec, QL_VIEWER_DISCONNECTED) == 0);

    ql_session_free(s);
    v_rec_mark_freed(rec);
    v_check_every_event(rec);
    v_rec_free(rec);
    host_end(&a);
}

/* Polls until `folder` holds nothing, or only `name` at `size` bytes; then whatever is there
 * under `name` must be the whole of `source`. Whether it settled so within `ms`. */
static bool settles(const char *folder, const char *name, const char *source, off_t size, int ms) {
    char path[800];
    struct stat st;
    int64_t until = h_now_ms() + ms;
    bool whole = false;
    snprintf(path, sizeof path, "%s/%s", folder, name);
    for (;;) {
        int n = entries_in(folder);
        whole = n == 1 && lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
        if (n <= 0 || whole) break;
        if (h_now_ms() >= until) return false;
        h_sleep_ms(50);
    }
    return !whole || same_bytes(source, path);
}

/* Freeing a session mid-transfer: no callback afterwards, and no part of a file under its name. */
void group_files_free(void) {
    /* Large enough that the transfer is still running when the first progress shows. */
    const size_t size = (size_t)64 << 20;
    Host a;
    VRec *rec;
    QlSession *s;
    char dir[600], src[700], local[700], inbox[700];
    uint32_t sent, fetched;
    int fd, gone;

    REQUIRE(host_start(&a));
    s = connect_started(&a, &rec, QL_MODE_FILES);
    REQUIRE(s != NULL);
    h_temp_dir(dir, sizeof dir);
    snprintf(src, sizeof src, "%s/grande.bin", dir);
    fd = open(src, O_WRONLY | O_CREAT | O_EXCL, 0600);
    REQUIRE(fd >= 0);
    REQUIRE(ftruncate(fd, (off_t)size) == 0);
    close(fd);
    snprintf(local, sizeof local, "%s/bajadas", dir);
    snprintf(inbox, sizeof inbox, "%s/Downloads/Quenlaris", h_home());

    sent = ql_session_send_file(s, src);
    fetched = ql_session_fs_download(s, src, local);
    REQUIRE(sent != 0 && fetched != 0);
    REQUIRE(wait_for(rec, 0, QL_VIEWER_FILE_PROGRESS, sent, WAIT) >= 0);
    REQUIRE(wait_for(rec, 0, QL_VIEWER_FILE_PROGRESS, fetched, WAIT) >= 0);
    CHECK(count_for(rec, QL_VIEWER_FILE_COMPLETE, sent) == 0);
    CHECK(count_for(rec, QL_VIEWER_FILE_COMPLETE, fetched) == 0);

    ql_session_free(s);
    v_rec_mark_freed(rec);
    gone = h_events_wait(a.events, 0, QL_HOST_PEER_DISCONNECTED, WAIT);
    CHECK(gone >= 0);
    /* Neither receiver leaves part of a file under its name, nor a temporary file beside it. */
    CHECK(settles(inbox, "grande.bin", src, (off_t)size, WAIT));
    CHECK(settles(local, "grande.bin", src, (off_t)size, WAIT));
    h_sleep_ms(300);
    CHECK(v_rec_after_free(rec) == 0);
    v_check_every_event(rec);
    v_rec_free(rec);
    host_end(&a);
}

/* A session with an upload and a download of a large file both under way. */
typedef struct Midway {
    Host host;
    QlCore *viewer; /* a core of its own, as another machine's would be */
    VRec *rec;
    QlSession *session;
    char src[700], local[700], inbox[700];
    uint32_t sent, fetched;
} Midway;

static bool start_midway(Midway *m) {
    /* Sparse, so that making it costs nothing; far too long to finish while the test looks. */
    const off_t size = (off_t)1 << 30;
    char dir[600];
    int fd;
    if (!host_start(&m->host)) return false;
    m->rec = v_rec_new();
    v_rec_decode(m->rec, false);
    m->viewer = new_core();
    if (m->viewer == NULL) return false;
    m->session = ql_session_connect(m->viewer, m->host.address, m->host.key, m->host.password, QL_MODE_FILES, 0,
                                    m->rec, v_callback);
    if (m->session == NULL || v_wait(m->rec, 0, QL_VIEWER_STARTED, WAIT) < 0) return false;
    h_temp_dir(dir, sizeof dir);
    snprintf(m->src, sizeof m->src, "%s/enorme.bin", dir);
    fd = open(m->src, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ftruncate(fd, size) != 0) return false;
    close(fd);
    snprintf(m->local, sizeof m->local, "%s/bajadas", dir);
    snprintf(m->inbox, sizeof m->inbox, "%s/Downloads/Quenlaris", h_home());
    m->sent = ql_session_send_file(m->session, m->src);
    m->fetched = ql_session_fs_download(m->session, m->src, m->local);
    return m->sent != 0 && m->fetched != 0 &&
           wait_for(m->rec, 0, QL_VIEWER_FILE_PROGRESS, m->sent, WAIT) >= 0 &&
           wait_for(m->rec, 0, QL_VIEWER_FILE_PROGRESS, m->fetched, WAIT) >= 0;
}

/* Polls until `folder` is empty or missing; false when within `ms` it was not, or when the file
 * ever showed under its final name. */
static bool empties(const char *folder, const char *name, int ms) {
    char path[800];
    int64_t until = h_now_ms() + ms;
    snprintf(path, sizeof path, "%s/%s", folder, name);
    for (;;) {
        if (exists(path)) return false;
        if (entries_in(folder) <= 0) return true;
        if (h_now_ms() >= until) return false;
        h_sleep_ms(50);
    }
}

/* Freeing the session ends its transfers with it: the host sees the viewer go and neither
 * receiver goes on writing, so both folders are left empty long before the file could be whole. */
void group_files_free_stops(void) {
    Midway m;
    memset(&m, 0, sizeof m);
    REQUIRE(start_midway(&m));
    ql_session_free(m.session);
    v_rec_mark_freed(m.rec);
    CHECK(h_events_wait(m.host.events, 0, QL_HOST_PEER_DISCONNECTED, WAIT) >= 0);
    CHECK(empties(m.inbox, "enorme.bin", 10000));
    CHECK(empties(m.local, "enorme.bin", 10000));
    /* And they stay so: nothing is still writing. */
    h_sleep_ms(1000);
    CHECK(entries_in(m.inbox) <= 0);
    CHECK(entries_in(m.local) <= 0);
    CHECK(v_rec_after_free(m.rec) == 0);
    v_check_every_event(m.rec);
    v_rec_free(m.rec);
    ql_core_free(m.viewer);
    host_end(&m.host);
}

/* The host going away mid-transfer ends the viewer's session: each transfer fails exactly once,
 * before DISCONNECTED, and nothing is reported after it; neither side keeps part of a file. */
void group_files_host_ends(void) {
    Midway m;
    int gone, i, n;
    uint32_t ids[2];
    memset(&m, 0, sizeof m);
    REQUIRE(start_midway(&m));
    ids[0] = m.sent;
    ids[1] = m.fetched;
    host_end(&m.host);
    gone = v_wait(m.rec, 0, QL_VIEWER_DISCONNECTED, WAIT);
    REQUIRE(gone >= 0);
    h_sleep_ms(500);
    n = v_count(m.rec);
    CHECK(n == gone + 1);
    for (i = 0; i < 2; ++i) {
        int failed = wait_for(m.rec, 0, QL_VIEWER_FILE_FAILED, ids[i], 0);
        CHECK(failed >= 0 && failed < gone);
        CHECK(count_for(m.rec, QL_VIEWER_FILE_FAILED, ids[i]) == 1);
        CHECK(count_for(m.rec, QL_VIEWER_FILE_COMPLETE, ids[i]) == 0);
    }
    CHECK(empties(m.inbox, "enorme.bin", 10000));
    CHECK(empties(m.local, "enorme.bin", 10000));
    ql_session_free(m.session);
    v_check_every_event(m.rec);
    v_rec_free(m.rec);
    ql_core_free(m.viewer);
}

/* File commands while the host's person has not yet let the viewer in: each is refused at once
 * with the reason, nothing reaches the host (which would end the session over it), and once the
 * session has started the same commands work. */
void group_files_before_start(void) {
    Host a;
    VRec *rec;
    QlSession *s;
    char dir[600], src[700], landed[800];
    uint32_t id;
    int asked, started, i;
    VEvent e;

    REQUIRE(host_start(&a));
    h_events_answer_in_callback(a.events, NULL, false);
    rec = v_rec_new();
    v_rec_decode(rec, false);
    s = ql_session_connect(a.core, a.address, a.key, NULL, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    asked = h_events_wait(a.events, 0, QL_HOST_APPROVAL_REQUESTED, WAIT);
    REQUIRE(asked >= 0);
    REQUIRE(v_wait(rec, 0, QL_VIEWER_AUTH, WAIT) >= 0);
    h_temp_dir(dir, sizeof dir);
    snprintf(src, sizeof src, "%s/antes.txt", dir);
    h_write_file(src, "antes de empezar");

    CHECK(!ql_session_fs_list(s, 1, NULL));
    CHECK_STR(ql_last_error(), "la sesión aún no ha empezado");
    CHECK(!ql_session_fs_mkdir(s, 2, dir, "nueva"));
    CHECK(!ql_session_fs_delete(s, 3, src));
    CHECK(!ql_session_fs_rename(s, 4, src, "otro.txt"));
    CHECK(ql_session_send_file(s, src) == 0);
    CHECK_STR(ql_last_error(), "la sesión aún no ha empezado");
    CHECK(ql_session_fs_download(s, src, dir) == 0);
    CHECK(ql_session_fs_upload(s, src, dir) == 0);
    CHECK(v_count_kind(rec, QL_VIEWER_FILE_OUTGOING) == 0);
    CHECK(v_count_kind(rec, QL_VIEWER_FS_DONE) == 0 && v_count_kind(rec, QL_VIEWER_FS_LISTING) == 0);

    /* Let in: the session starts rather than ending, and the commands now go through. */
    ql_host_resolve_approval(a.core, h_events_get(a.events, asked).code, true);
    started = v_wait(rec, 0, QL_VIEWER_STARTED, WAIT);
    REQUIRE(started >= 0);
    REQUIRE(ql_session_fs_list(s, 5, dir));
    e = answer(rec, started, QL_VIEWER_FS_LISTING, 5);
    CHECK(e.raw.arg == 1);
    CHECK_CONTAINS(e.text, "\"antes.txt\"");
    /* No id was used up by the refusals: the first transfer is 1, and it lands. */
    id = ql_session_send_file(s, src);
    CHECK(id == 1);
    i = wait_for(rec, started, QL_VIEWER_FILE_COMPLETE, id, WAIT);
    CHECK(i >= 0);
    snprintf(landed, sizeof landed, "%s/Downloads/Quenlaris/antes.txt", h_home());
    CHECK(same_bytes(src, landed));
    CHECK(v_count_kind(rec, QL_VIEWER_DISCONNECTED) == 0);
    ql_session_free(s);
    v_check_every_event(rec);
    v_rec_free(rec);
    host_end(&a);
}
