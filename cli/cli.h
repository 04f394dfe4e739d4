/* quenlaris-cli: a front end of the core for machines without a desktop, written against
 * quenlaris.h only. */
#ifndef QL_CLI_H
#define QL_CLI_H

#include <stdbool.h>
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

int cli_host(const CliOptions *options);

#endif
