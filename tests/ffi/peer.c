#define _GNU_SOURCE
#include "peer.h"

#include <stdio.h>
#include <string.h>

#ifndef QL_TEST_PEER
#error "QL_TEST_PEER must name the test peer program"
#endif

bool peer_start(HChild *child, uint16_t port, const char *const extra[], char *fingerprint, size_t size) {
    char port_text[16];
    char *argv[32];
    char line[256];
    int n = 0;
    snprintf(port_text, sizeof port_text, "%u", (unsigned)port);
    argv[n++] = (char *)QL_TEST_PEER;
    argv[n++] = (char *)"--port";
    argv[n++] = port_text;
    while (extra != NULL && *extra != NULL && n < 30) argv[n++] = (char *)*extra++;
    argv[n] = NULL;
    if (!h_child_start(child, argv)) return false;
    if (!h_child_line(child, "fingerprint ", line, sizeof line, 10000)) return false;
    snprintf(fingerprint, size, "%s", line + strlen("fingerprint "));
    return true;
}

bool peer_goodbye(HChild *child, char *end, size_t size) {
    bool got;
    h_child_write(child, "adiós\n");
    got = h_child_line(child, "end", end, size, 20000);
    h_child_wait(child, 10000);
    return got;
}
