/* The two-cores-on-loopback setup of the viewer session tests: a hosting core on a free loopback
 * port, its key and session password, and a fresh core for the viewing side. */
#ifndef QL_TEST_SESSION_HOST_H
#define QL_TEST_SESSION_HOST_H

#include <stdbool.h>
#include <stdint.h>

#include "harness.h"
#include "quenlaris.h"

typedef struct Host {
    QlCore *core;
    HEvents *events;
    uint16_t port;
    char address[64];
    char key[128];
    char password[128];
} Host;

/* A core in a fresh temporary folder; NULL when it could not be made. */
QlCore *new_core(void);
/* A hosting core on a free loopback port with its event recorder. */
bool host_start(Host *h);
void host_end(Host *h);

/* The command-line front end hosting in a child process (`argv` runs it with --show-password)
 * and what it printed to be reached: fingerprint, public key, loopback address, session password. */
typedef struct CliHost {
    HChild child;
    char fingerprint[64];
    char key[128];
    char address[64];
    char password[128];
} CliHost;
/* False when it did not start or did not print all four. */
bool cli_host_start(CliHost *h, char *const argv[]);

#endif
