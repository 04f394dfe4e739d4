#define _GNU_SOURCE
#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int h_failures = 0;
static char home[512];
static int temp_count = 0;

void h_fail(const char *file, int line, const char *fmt, ...) {
    va_list args;
    ++h_failures;
    fprintf(stderr, "%s:%d: ", file, line);
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
}

void h_check_str(const char *file, int line, const char *got, const char *want) {
    if (got == NULL && want == NULL) return;
    if (got == NULL || want == NULL || strcmp(got, want) != 0)
        h_fail(file, line, "texto «%s», se esperaba «%s»", got ? got : "(NULL)", want ? want : "(NULL)");
}

void h_check_prefix(const char *file, int line, const char *got, const char *prefix) {
    if (got == NULL || strncmp(got, prefix, strlen(prefix)) != 0)
        h_fail(file, line, "texto «%s», se esperaba que empezara por «%s»", got ? got : "(NULL)", prefix);
}

void h_check_contains(const char *file, int line, const char *got, const char *part) {
    if (got == NULL || strstr(got, part) == NULL)
        h_fail(file, line, "texto «%s», se esperaba que contuviera «%s»", got ? got : "(NULL)", part);
}

int64_t h_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int h_hold_udp_port(bool loopback, uint16_t *port) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    bind(fd, (struct sockaddr *)&a, sizeof a);
    getsockname(fd, (struct sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int h_hold_udp6_loopback_port(uint16_t *port) {
    struct sockaddr_in6 a;
    socklen_t len = sizeof a;
    int one = 1, fd = socket(AF_INET6, SOCK_DGRAM, 0);
    /* Only ::1's port: a v4 socket may own the same number, which does not matter here. */
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bind(fd, (struct sockaddr *)&a, sizeof a);
    getsockname(fd, (struct sockaddr *)&a, &len);
    *port = ntohs(a.sin6_port);
    return fd;
}

struct timespec h_deadline_in(int ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

void h_sleep_ms(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int remove_entry(const char *path, const struct stat *sb, int flag, struct FTW *ftw) {
    (void)sb;
    (void)flag;
    (void)ftw;
    remove(path);
    return 0;
}

const char *h_home(void) { return home; }

void h_temp_dir(char *out, size_t size) {
    snprintf(out, size, "%s/d%d", home, ++temp_count);
    mkdir(out, 0700);
}

char *h_read_file(const char *path) {
    FILE *f = fopen(path, "rb");
    char *text = NULL;
    size_t used = 0, cap = 0;
    if (f == NULL) return NULL;
    for (;;) {
        if (used + 4096 + 1 > cap) {
            char *grown;
            cap = cap ? cap * 2 : 8192;
            grown = realloc(text, cap);
            if (grown == NULL) break;
            text = grown;
        }
        {
            size_t n = fread(text + used, 1, cap - used - 1, f);
            if (n == 0) break;
            used += n;
        }
    }
    fclose(f);
    if (text) text[used] = '\0';
    return text;
}

void h_write_file(const char *path, const char *text) {
    FILE *f = fopen(path, "wb");
    if (f == NULL) return;
    fputs(text, f);
    fclose(f);
}

int h_main(int argc, char **argv, const HGroup *groups, size_t count) {
    size_t i;
    const char *tmp = getenv("TMPDIR");
    if (argc != 2) {
        fprintf(stderr, "uso: %s <grupo>\n", argv[0]);
        return 2;
    }
    snprintf(home, sizeof home, "%s/ql-ffi-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(home) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    setenv("HOME", home, 1);
    {
        char state[600];
        snprintf(state, sizeof state, "%s/state", home);
        mkdir(state, 0700);
        setenv("XDG_STATE_HOME", state, 1);
    }
    signal(SIGPIPE, SIG_IGN);
    for (i = 0; i < count; ++i) {
        if (strcmp(groups[i].name, argv[1]) == 0) {
            groups[i].run();
            break;
        }
    }
    if (i == count) {
        fprintf(stderr, "grupo desconocido: %s\n", argv[1]);
        h_failures = 1;
    }
    nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (h_failures) fprintf(stderr, "%d comprobaciones fallaron\n", h_failures);
    return h_failures ? 1 : 0;
}

/* ---- Host events ---- */

struct HEvents {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_t creator;
    HEvent events[H_MAX_EVENTS];
    int count;
    QlCore *answer_core;
    bool answer_allow;
};

HEvents *h_events_new(void) {
    HEvents *e = calloc(1, sizeof *e);
    pthread_mutex_init(&e->mutex, NULL);
    pthread_cond_init(&e->cond, NULL);
    e->creator = pthread_self();
    return e;
}

void h_events_free(HEvents *e) {
    if (e == NULL) return;
    pthread_mutex_destroy(&e->mutex);
    pthread_cond_destroy(&e->cond);
    free(e);
}

void h_events_answer_in_callback(HEvents *e, QlCore *core, bool allow) {
    pthread_mutex_lock(&e->mutex);
    e->answer_core = core;
    e->answer_allow = allow;
    pthread_mutex_unlock(&e->mutex);
}

void h_events_callback(void *user_data, QlHostEvent event) {
    HEvents *e = user_data;
    HEvent copy;
    QlCore *answer;
    bool allow;
    memset(&copy, 0, sizeof copy);
    copy.kind = event.kind;
    copy.code = event.code;
    copy.has_text = event.text != NULL;
    if (event.text) snprintf(copy.text, sizeof copy.text, "%s", event.text);
    pthread_getname_np(pthread_self(), copy.thread, sizeof copy.thread);
    copy.caller_thread = pthread_equal(pthread_self(), e->creator) != 0;
    copy.padding_zero = event.reserved0 == 0;
    copy.connection = event.connection;
    pthread_mutex_lock(&e->mutex);
    if (e->count < H_MAX_EVENTS) e->events[e->count++] = copy;
    answer = e->answer_core;
    allow = e->answer_allow;
    pthread_cond_broadcast(&e->cond);
    pthread_mutex_unlock(&e->mutex);
    if (answer != NULL && event.kind == QL_HOST_APPROVAL_REQUESTED) ql_host_resolve_approval(answer, event.code, allow);
}

static bool matches(const HEvent *ev, uint32_t kind, const char *prefix) {
    if (ev->kind != kind) return false;
    if (prefix == NULL) return true;
    return ev->has_text && strncmp(ev->text, prefix, strlen(prefix)) == 0;
}

int h_events_wait_text(HEvents *e, int from, uint32_t kind, const char *prefix, int ms) {
    struct timespec deadline = h_deadline_in(ms);
    int found = -1;
    pthread_mutex_lock(&e->mutex);
    for (;;) {
        int i;
        for (i = from; i < e->count; ++i) {
            if (matches(&e->events[i], kind, prefix)) {
                found = i;
                break;
            }
        }
        if (found >= 0) break;
        if (pthread_cond_timedwait(&e->cond, &e->mutex, &deadline) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&e->mutex);
    return found;
}

int h_events_wait(HEvents *e, int from, uint32_t kind, int ms) { return h_events_wait_text(e, from, kind, NULL, ms); }

HEvent h_events_get(HEvents *e, int index) {
    HEvent copy;
    memset(&copy, 0, sizeof copy);
    pthread_mutex_lock(&e->mutex);
    if (index >= 0 && index < e->count) copy = e->events[index];
    pthread_mutex_unlock(&e->mutex);
    return copy;
}

int h_events_count(HEvents *e) {
    int n;
    pthread_mutex_lock(&e->mutex);
    n = e->count;
    pthread_mutex_unlock(&e->mutex);
    return n;
}

int h_events_count_kind(HEvents *e, uint32_t kind, const char *prefix) {
    int i, n = 0;
    pthread_mutex_lock(&e->mutex);
    for (i = 0; i < e->count; ++i)
        if (matches(&e->events[i], kind, prefix)) ++n;
    pthread_mutex_unlock(&e->mutex);
    return n;
}

/* ---- Child processes ---- */

bool h_child_start(HChild *child, char *const argv[]) {
    int to_child[2], from_child[2];
    memset(child, 0, sizeof *child);
    child->pid = -1;
    if (pipe2(to_child, O_CLOEXEC) != 0) return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    child->pid = fork();
    if (child->pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execv(argv[0], argv);
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    child->in = to_child[1];
    child->out = from_child[0];
    if (child->pid < 0) {
        close(child->in);
        close(child->out);
        return false;
    }
    return true;
}

bool h_child_line(HChild *child, const char *prefix, char *line, size_t size, int ms) {
    int64_t deadline = h_now_ms() + ms;
    for (;;) {
        char *nl = memchr(child->buffer, '\n', child->buffered);
        while (nl != NULL) {
            size_t len = (size_t)(nl - child->buffer);
            bool wanted = strncmp(child->buffer, prefix, strlen(prefix)) == 0 && len >= strlen(prefix);
            if (wanted) {
                size_t copy = len < size - 1 ? len : size - 1;
                memcpy(line, child->buffer, copy);
                line[copy] = '\0';
            }
            memmove(child->buffer, nl + 1, child->buffered - len - 1);
            child->buffered -= len + 1;
            if (wanted) return true;
            nl = memchr(child->buffer, '\n', child->buffered);
        }
        {
            int64_t left = deadline - h_now_ms();
            struct pollfd p;
            ssize_t n;
            if (left <= 0 || child->buffered == sizeof child->buffer) return false;
            p.fd = child->out;
            p.events = POLLIN;
            p.revents = 0;
            if (poll(&p, 1, (int)left) <= 0) return false;
            n = read(child->out, child->buffer + child->buffered, sizeof child->buffer - child->buffered);
            if (n <= 0) return false;
            child->buffered += (size_t)n;
        }
    }
}

bool h_child_write(HChild *child, const char *text) {
    size_t len = strlen(text);
    return write(child->in, text, len) == (ssize_t)len;
}

void h_child_signal(HChild *child, int sig) {
    if (child->pid > 0) kill(child->pid, sig);
}

int h_child_wait(HChild *child, int ms) {
    int64_t deadline = h_now_ms() + ms;
    int status = 0;
    if (child->pid <= 0) return -1;
    for (;;) {
        pid_t done = waitpid(child->pid, &status, WNOHANG);
        if (done == child->pid) break;
        if (h_now_ms() >= deadline) {
            kill(child->pid, SIGKILL);
            waitpid(child->pid, &status, 0);
            status = -1;
            break;
        }
        h_sleep_ms(20);
    }
    close(child->in);
    close(child->out);
    child->pid = -1;
    return status;
}
