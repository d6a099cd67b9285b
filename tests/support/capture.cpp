/*
 * Runs a function in a forked child, so that whatever it prints, ends or changes stays out of the
 * test process, and turns the child's wait status into one number.
 */
#include "capture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "run_tarn.h"

Captured capture_child(const std::function<int()>& body) {
    TempDir dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    // Flushed first, so that the child's own flushes do not repeat the
    // parent's buffered text.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(120);
        const int rc = body();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers and static destructors that the child copied from the
        // parent. It does not flush stdio either, hence the two flushes before it.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {read_file(out), read_file(err),
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

int in_child(const std::function<int()>& body) {
    // Flushed first, as above.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
