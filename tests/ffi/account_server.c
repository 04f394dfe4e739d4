#define _GNU_SOURCE
#include "account_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef QL_ACCOUNT_SERVER
#error "QL_ACCOUNT_SERVER must name the account test server"
#endif
#ifndef QL_PROFILE_SIGN
#error "QL_PROFILE_SIGN must name the signing tool"
#endif

bool h_accounts_start(HChild *server, const char *const *accounts) {
    char dir[600], ca[700], line[128], url[200];
    char *argv[32];
    int argc = 0;
    h_temp_dir(dir, sizeof dir);
    snprintf(ca, sizeof ca, "%s/ca.pem", dir);
    argv[argc++] = (char *)QL_ACCOUNT_SERVER;
    argv[argc++] = (char *)"--ca";
    argv[argc++] = ca;
    while (accounts != NULL && *accounts != NULL && argc < 30) {
        argv[argc++] = (char *)"--account";
        argv[argc++] = (char *)*accounts++;
    }
    argv[argc] = NULL;
    if (!h_child_start(server, argv)) return false;
    if (!h_child_line(server, "puerto=", line, sizeof line, 20000)) return false;
    snprintf(url, sizeof url, "https://127.0.0.1:%s/api/v1", line + strlen("puerto="));
    setenv("QUENLARIS_ACCOUNTS_URL", url, 1);
    setenv("QUENLARIS_ACCOUNTS_CA", ca, 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    return true;
}

const char *h_accounts_command(HChild *server, const char *command) {
    static char answer[8192];
    char line[1024];
    answer[0] = '\0';
    snprintf(line, sizeof line, "%s\n", command);
    if (!h_child_write(server, line)) return answer;
    if (!h_child_line(server, "", answer, sizeof answer, 10000)) answer[0] = '\0';
    return answer;
}

int h_accounts_count(HChild *server, const char *method, const char *path) {
    char command[512];
    const char *answer;
    snprintf(command, sizeof command, "count %s %s", method, path);
    answer = h_accounts_command(server, command);
    if (strncmp(answer, "count=", 6) != 0) return -1;
    return atoi(answer + 6);
}

void h_accounts_stop(HChild *server) {
    h_child_signal(server, 15);
    h_child_wait(server, 10000);
}

bool h_sign_tool(char *out, size_t size, const char *const *args) {
    HChild tool;
    char *argv[32];
    int argc = 0;
    bool ok;
    argv[argc++] = (char *)QL_PROFILE_SIGN;
    while (*args != NULL && argc < 31) argv[argc++] = (char *)*args++;
    argv[argc] = NULL;
    out[0] = '\0';
    if (!h_child_start(&tool, argv)) return false;
    ok = h_child_line(&tool, "", out, size, 20000);
    return h_child_wait(&tool, 20000) == 0 && (ok || strcmp(argv[1], "trailer") == 0 || strcmp(argv[1], "keygen") == 0);
}

void h_check_reply(const char *file, int line, char *reply, const char *want) {
    h_check_str(file, line, reply, want);
    ql_string_free(reply);
}

void h_check_reply_prefix(const char *file, int line, char *reply, const char *prefix) {
    h_check_prefix(file, line, reply, prefix);
    ql_string_free(reply);
}
