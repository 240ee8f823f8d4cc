// Preloaded into the program by a runner test: notes each mallopt call as
// "<param> <value>" lines in the file QP_TEST_MALLOPT_LOG names, then makes it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int mallopt(int param, int value)
{
    int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "mallopt");
    const char* path = getenv("QP_TEST_MALLOPT_LOG");
    if (path) {
        char line[64];
        const int length = snprintf(line, sizeof line, "%d %d\n", param, value);
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            const ssize_t written = write(fd, line, (size_t)length);
            (void)written;  // a short line fails the test that reads it
            close(fd);
        }
    }
    return real ? real(param, value) : 0;
}
