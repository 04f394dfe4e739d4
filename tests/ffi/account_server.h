/* The account test server and the profile signing tool as child processes of the C tests. */
#ifndef QL_TEST_ACCOUNT_SERVER_H
#define QL_TEST_ACCOUNT_SERVER_H

#include <stdbool.h>
#include <stddef.h>

#include "harness.h"

/* Starts the server on loopback with its authority in a fresh folder, seeds the accounts
 * ("email:password:name[:disabled][:must_change]", NULL-terminated) and points the client at it
 * (QUENLARIS_ACCOUNTS_URL, QUENLARIS_ACCOUNTS_CA, NO_PROXY). */
bool h_accounts_start(HChild *server, const char *const *accounts);
/* Sends one command line and returns its answer line (static buffer), or "" when none came. */
const char *h_accounts_command(HChild *server, const char *command);
/* How many requests of that method and path the server received. */
int h_accounts_count(HChild *server, const char *method, const char *path);
/* Ends the server. */
void h_accounts_stop(HChild *server);

/* Runs the signing tool with the arguments after its name (NULL-terminated) and copies its first
 * output line to `out`; false when it failed. */
bool h_sign_tool(char *out, size_t size, const char *const *args);

/* Checks a reply text against the expected one and frees it. */
#define CHECK_REPLY(reply, want) h_check_reply(__FILE__, __LINE__, (reply), (want))
void h_check_reply(const char *file, int line, char *reply, const char *want);
#define CHECK_REPLY_PREFIX(reply, want) h_check_reply_prefix(__FILE__, __LINE__, (reply), (want))
void h_check_reply_prefix(const char *file, int line, char *reply, const char *prefix);

#endif
