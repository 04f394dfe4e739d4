// Runs a program with DISPLAY pointing at a private Xvfb, for tests written in languages that
// cannot use the Xvfb helper themselves:  ql_with_xvfb <program> [args...]
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/xvfb.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: %s <programa> [argumentos...]\n", argv[0]);
        return 2;
    }
    quenlaris::test::Xvfb xvfb;
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no se pudo arrancar Xvfb\n");
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The Xvfb goes with the helper.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
