/* Copied files through the clipboard from C: a folder and a file dropped on the remote screen
 * with ql_session_drop_files end, as local copies, on the clipboard of the host's X display. The
 * host is the command-line front end in another process on a second private X server (see
 * ql_with_xvfb --second-display); the viewer is a core of this process on the first. */
#define _GNU_SOURCE
#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "file_checks.h"
#include "groups.h"
#include "harness.h"
#include "session_host.h"
#include "session_rec.h"

enum { WAIT = 30000, PASTE_WAIT = 90000, MAX_PATHS = 8 };

/* What xclip reads from the CLIPBOARD of `display` as `target` (caller frees); NULL when xclip
 * could not run. */
static char *xclip_read(const char *display, const char *target) {
    char command[512], *out = NULL;
    size_t used = 0, cap = 0, n;
    FILE *p;
    snprintf(command, sizeof command, "DISPLAY=%s xclip -o -selection clipboard -t %s 2>/dev/null", display, target);
    p = popen(command, "r");
    if (p == NULL) return NULL;
    for (;;) {
        if (used + 4096 + 1 > cap) {
            char *grown = realloc(out, cap = cap * 2 + 8192);
            if (grown == NULL) break;
            out = grown;
        }
        n = fread(out + used, 1, 4096, p);
        if (n == 0) break;
        used += n;
    }
    pclose(p);
    if (out != NULL) out[used] = '\0';
    return out;
}

static int hex_value(int c) { return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10; }

/* The first line of the GNOME copied-files form. */
static bool is_gnome_verb(const char *line, size_t len) {
    return (len == 4 && strncmp(line, "copy", 4) == 0) || (len == 3 && strncmp(line, "cut", 3) == 0);
}

/* The local paths of a text/uri-list or of the GNOME copied-files form (first line "copy" or
 * "cut"), percent-decoded, into `paths`; their count, or -1 for a line that is no local file URI. */
static int uri_paths(const char *list, char paths[][1024], int max) {
    int count = 0, line_no = 0;
    const char *line = list;
    while (*line != '\0') {
        const char *end = strchr(line, '\n'), *p;
        size_t len = end ? (size_t)(end - line) : strlen(line), out = 0;
        if (len > 0 && line[len - 1] == '\r') --len;
        if (len == 0 || line[0] == '#' || (line_no == 0 && is_gnome_verb(line, len))) {
            /* nothing to take */
        } else if (len > 8 && strncmp(line, "file:///", 8) == 0 && count < max) {
            for (p = line + 7; p < line + len && out + 1 < 1024; ++p) {
                if (*p == '%' && p + 2 < line + len && isxdigit((unsigned char)p[1]) && isxdigit((unsigned char)p[2])) {
                    paths[count][out++] = (char)(hex_value((unsigned char)p[1]) * 16 + hex_value((unsigned char)p[2]));
                    p += 2;
                } else {
                    paths[count][out++] = *p;
                }
            }
            paths[count++][out] = '\0';
        } else {
            return -1;
        }
        ++line_no;
        if (end == NULL) break;
        line = end + 1;
    }
    return count;
}

static const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* The originals under `src`: Fotos with two pictures, an empty folder and a nested text, and a
 * loose file whose name has inner spaces (to be kept) and needs percent-encoding. */
static bool make_originals(const char *src, char *folder, char *file, size_t size) {
    char path[1400];
    snprintf(folder, size, "%s/Fotos", src);
    snprintf(file, size, "%s/nota de ñandú.txt", src);
    if (mkdir(folder, 0755) != 0) return false;
    snprintf(path, sizeof path, "%s/z", folder);
    if (mkdir(path, 0755) != 0) return false;
    snprintf(path, sizeof path, "%s/2024", folder);
    if (mkdir(path, 0755) != 0) return false;
    snprintf(path, sizeof path, "%s/2024/notas.txt", folder);
    h_write_file(path, "primera línea\nsegunda\n");
    snprintf(path, sizeof path, "%s/a.jpg", folder);
    if (!write_pattern(path, 300 * 1024, 1)) return false;
    snprintf(path, sizeof path, "%s/b.jpg", folder);
    if (!write_pattern(path, 2 * 1024 * 1024 + 17, 2)) return false;
    return write_pattern(file, 4096, 3);
}
enum { ORIGINALS_TOTAL = 300 * 1024 + 2 * 1024 * 1024 + 17 + 4096 };

/* The viewer here, in control of `host`, drops `originals` on the remote screen; local copies of
 * both must end on the clipboard of `host_display`, inside the host's clipboard `area`. */
static void drop_and_check(const CliHost *host, const char *host_display, const char *area,
                           const char *const originals[2]) {
    char drop[3000], pasted[MAX_PATHS][1024], gnome[MAX_PATHS][1024], *list;
    int count = -1, gnome_count, i, outgoing, complete;
    int64_t until;
    QlCore *core = new_core();
    VRec *rec = v_rec_new();
    QlSession *s;
    VEvent e;

    REQUIRE(core != NULL);
    v_rec_decode(rec, false);
    s = ql_session_connect(core, host->address, host->key, host->password, QL_MODE_CONTROL, 0, rec, v_callback);
    REQUIRE(s != NULL);
    REQUIRE(v_wait(rec, 0, QL_VIEWER_STARTED, WAIT) >= 0);

    /* Dropped at a point off the screen (kept to its edge), the paths padded with blanks and the
     * first ended by CR LF: both arrive trimmed. */
    snprintf(drop, sizeof drop, "  %s \t\r\n%s\n\n", originals[0], originals[1]);
    CHECK(ql_session_drop_files(s, drop, 1.5f, -0.2f));

    /* The host's display then has local copies of both on its clipboard. */
    until = h_now_ms() + PASTE_WAIT;
    while (h_now_ms() < until) {
        list = xclip_read(host_display, "text/uri-list");
        count = list ? uri_paths(list, pasted, MAX_PATHS) : -1;
        free(list);
        if (count == 2 && strncmp(pasted[0], area, strlen(area)) == 0) break;
        count = -1;
        h_sleep_ms(200);
    }
    CHECK(count == 2);
    for (i = 0; i < count; ++i) {
        CHECK_PREFIX(pasted[i], area);
        CHECK_STR(last_component(pasted[i]), last_component(originals[i]));
        CHECK(same_tree(originals[i], pasted[i]));
    }
    /* The GNOME form names the same copies. */
    if (count == 2) {
        list = xclip_read(host_display, "x-special/gnome-copied-files");
        CHECK(list != NULL);
        if (list != NULL) CHECK_PREFIX(list, "copy\n");
        gnome_count = list ? uri_paths(list, gnome, MAX_PATHS) : -1;
        free(list);
        CHECK(gnome_count == 2);
        for (i = 0; i < gnome_count && i < 2; ++i) CHECK_STR(gnome[i], pasted[i]);
    }

    /* The viewer reported the set leaving and its end. */
    outgoing = v_wait(rec, 0, QL_VIEWER_FILE_OUTGOING, WAIT);
    CHECK(outgoing >= 0);
    if (outgoing >= 0) {
        e = v_get(rec, outgoing);
        CHECK_STR(e.text, "2 elementos");
        CHECK(e.raw.total == ORIGINALS_TOTAL + strlen("primera línea\nsegunda\n"));
        complete = v_wait(rec, outgoing, QL_VIEWER_FILE_COMPLETE, WAIT);
        CHECK(complete > outgoing);
        if (complete > outgoing) {
            CHECK(v_get(rec, complete).raw.code == e.raw.code);
            CHECK_STR(v_get(rec, complete).text, "");
        }
        CHECK(v_count_kind(rec, QL_VIEWER_FILE_FAILED) == 0);
    }

    ql_session_free(s);
    ql_core_free(core);
    v_rec_free(rec);
}

void group_clipboard_files(void) {
    const char *viewer_display = getenv("DISPLAY"), *host_display = getenv("QL_SECOND_DISPLAY");
    char host_dir[600], host_cache[600], viewer_cache[600], src[600], env_display[128], env_cache[700], area[800];
    char original_folder[1200], original_file[1200];
    const char *originals[2] = {original_folder, original_file};
    char *host_argv[] = {(char *)"/usr/bin/env", env_display, env_cache, (char *)QL_CLI, (char *)"--config", host_dir,
                         (char *)"host", (char *)"--port", (char *)"0", (char *)"--show-password",
                         (char *)"--no-rendezvous", NULL};
    CliHost host;
    bool started;

    REQUIRE(viewer_display != NULL && host_display != NULL);
    h_temp_dir(src, sizeof src);
    REQUIRE(make_originals(src, original_folder, original_file, sizeof original_folder));

    /* Each side's clipboard area in a temporary folder of its own. */
    h_temp_dir(host_cache, sizeof host_cache);
    h_temp_dir(viewer_cache, sizeof viewer_cache);
    setenv("XDG_CACHE_HOME", viewer_cache, 1);
    snprintf(area, sizeof area, "%s/quenlaris/portapapeles/", host_cache);

    /* The host on the second display; it goes however the checks end. */
    h_temp_dir(host_dir, sizeof host_dir);
    snprintf(env_display, sizeof env_display, "DISPLAY=%s", host_display);
    snprintf(env_cache, sizeof env_cache, "XDG_CACHE_HOME=%s", host_cache);
    started = cli_host_start(&host, host_argv);
    CHECK(started);
    if (started) drop_and_check(&host, host_display, area, originals);
    if (host.child.pid > 0) {
        h_child_signal(&host.child, SIGTERM);
        CHECK(h_child_wait(&host.child, WAIT) != -1);
    }
}
