/* Starting the test peer (a direct viewer in a child process) from the C tests. */
#ifndef QL_TEST_PEER_H
#define QL_TEST_PEER_H

#include "harness.h"

/* Starts the peer against 127.0.0.1:port with the given extra arguments (NULL-terminated) and
 * reads its fingerprint line into `fingerprint` (25 bytes at least). */
bool peer_start(HChild *child, uint16_t port, const char *const extra[], char *fingerprint, size_t size);
/* Says goodbye and waits for the peer to end; its last "end" line goes into `end`. */
bool peer_goodbye(HChild *child, char *end, size_t size);

#endif
