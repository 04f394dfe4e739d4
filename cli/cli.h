/* quenlaris-cli: a front end of the core for machines without a desktop, written against
 * quenlaris.h only. */
#ifndef QL_CLI_H
#define QL_CLI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quenlaris.h"

/* Options shared by the commands. */
typedef struct CliOptions {
    const char *config;   /* --config DIR, NULL: the default folder */
    const char *log;      /* --log FILE, NULL: the default log file */
    uint16_t port;        /* --port N */
    bool show_password;   /* --show-password */
    bool no_rendezvous;   /* --no-rendezvous: not reachable by device ID */
} CliOptions;

/* Prints the last error on standard error after `what` and returns 1. */
int cli_fail(const char *what);
/* Starts the log and creates the core; NULL after printing the failure. */
QlCore *cli_open(const CliOptions *options);
/* Prints one line "dirección:puerto (interfaz)" per LAN address, or "127.0.0.1:puerto". */
void cli_print_addresses(uint16_t port);

/* Reads a password without echo when standard input is a terminal; false when none was read. */
bool cli_read_secret(const char *prompt, char *out, size_t size);

int cli_host(const CliOptions *options);

/* Options of `connect`. */
typedef struct ConnectOptions {
    const char *address;
    const char *key;       /* --key KEY, NULL: any key (reported) */
    bool accept_new_host;  /* --accept-new-host: a host met for the first time is let in unasked */
    bool password_stdin;   /* --password-stdin: one line from standard input */
    bool ask_password;     /* --ask-password: asked at the terminal without echo */
    uint32_t mode;         /* QL_MODE_ (--view-only, --files-only) */
    const char *snapshot;  /* --snapshot FILE.png */
    long seconds;          /* --seconds N, 0: no limit */
} ConnectOptions;

/* False, saying why, for a target that is neither a nine-digit ID nor an address (a bare number
 * of another length). */
bool cli_connect_target_ok(const char *text);
int cli_connect(const CliOptions *options, const ConnectOptions *connect);

#endif
