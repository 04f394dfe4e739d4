/* A small harness for C programs that drive libquenlaris: checks, groups of cases run one group
 * per process in a private HOME, host events gathered from the callback, child processes with
 * line-based output, temporary folders. */
#ifndef QL_TEST_HARNESS_H
#define QL_TEST_HARNESS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "quenlaris.h"

/* ---- Checks: a failed check is reported and counted; the group goes on. ---- */
extern int h_failures;
void h_fail(const char *file, int line, const char *fmt, ...);
#define CHECK(cond) \
    do { if (!(cond)) h_fail(__FILE__, __LINE__, "falló: %s", #cond); } while (0)
#define CHECK_STR(got, want) h_check_str(__FILE__, __LINE__, (got), (want))
#define CHECK_PREFIX(got, prefix) h_check_prefix(__FILE__, __LINE__, (got), (prefix))
#define CHECK_CONTAINS(got, part) h_check_contains(__FILE__, __LINE__, (got), (part))
/* Like CHECK, but the group stops here (what follows would make no sense). */
#define REQUIRE(cond) \
    do { if (!(cond)) { h_fail(__FILE__, __LINE__, "falló (se abandona el grupo): %s", #cond); return; } } while (0)
void h_check_str(const char *file, int line, const char *got, const char *want);
void h_check_prefix(const char *file, int line, const char *got, const char *prefix);
void h_check_contains(const char *file, int line, const char *got, const char *part);

/* ---- Groups ---- */
typedef struct HGroup {
    const char *name;
    void (*run)(void);
} HGroup;
/* Runs the group named by argv[1] after pointing HOME and XDG_STATE_HOME at a fresh temporary
 * folder (removed at the end); the exit status is 0 when every check passed. */
int h_main(int argc, char **argv, const HGroup *groups, size_t count);
/* The temporary home of this run. */
const char *h_home(void);
/* A new empty folder under the temporary home; the path is written to `out`. */
void h_temp_dir(char *out, size_t size);
/* Reads a whole file (NUL-terminated, caller frees with free()); NULL when unreadable. */
char *h_read_file(const char *path);
void h_write_file(const char *path, const char *text);

/* ---- Host events ---- */
#define H_MAX_EVENTS 1024
typedef struct HEvent {
    uint32_t kind;
    uint32_t code;
    bool has_text;
    char text[512];
    char thread[32];    /* the name of the thread that delivered it */
    bool caller_thread; /* delivered on the thread that created the recorder */
    bool padding_zero;  /* the reserved field was 0 */
    uint32_t connection; /* the attempt it belongs to, 0 when none */
} HEvent;

typedef struct HEvents HEvents;
HEvents *h_events_new(void);
void h_events_free(HEvents *events);
/* The callback to hand to ql_host_start with the recorder as user_data. */
void h_events_callback(void *user_data, QlHostEvent event);
/* With a core set, approval requests are answered from inside the callback with `allow`. */
void h_events_answer_in_callback(HEvents *events, QlCore *core, bool allow);
/* Index of the first event at or after `from` of that kind, waiting up to `ms`; -1 when none. */
int h_events_wait(HEvents *events, int from, uint32_t kind, int ms);
/* The same, for an event whose text starts with `prefix`. */
int h_events_wait_text(HEvents *events, int from, uint32_t kind, const char *prefix, int ms);
/* A copy of event `index`. */
HEvent h_events_get(HEvents *events, int index);
int h_events_count(HEvents *events);
/* Events of a kind (whose text starts with `prefix`, when not NULL). */
int h_events_count_kind(HEvents *events, uint32_t kind, const char *prefix);

/* ---- Child processes ---- */
typedef struct HChild {
    pid_t pid;
    int in;  /* its standard input */
    int out; /* its standard output */
    char buffer[8192];
    size_t buffered;
} HChild;
/* Starts argv[0] (a path) with pipes on standard input and output; false when it cannot start. */
bool h_child_start(HChild *child, char *const argv[]);
/* The next output line starting with `prefix` (earlier lines are skipped), into `line`; false on
 * the end of its output or after `ms`. */
bool h_child_line(HChild *child, const char *prefix, char *line, size_t size, int ms);
bool h_child_write(HChild *child, const char *text);
/* Its exit status (as waitpid gives it) once it ended within `ms`; -1 otherwise (it is then
 * killed). */
int h_child_wait(HChild *child, int ms);
void h_child_signal(HChild *child, int signal);

/* A UDP socket the test holds on a free port of loopback (`loopback`) or of every address; its
 * descriptor, and the port in `port`. */
int h_hold_udp_port(bool loopback, uint16_t *port);
/* The same on ::1. */
int h_hold_udp6_loopback_port(uint16_t *port);

/* Milliseconds of a monotonic clock. */
int64_t h_now_ms(void);
/* `ms` from now on the real-time clock, as pthread_cond_timedwait takes a deadline. */
struct timespec h_deadline_in(int ms);
void h_sleep_ms(int ms);

#endif
