// Runs a program with a file as its standard input: bench_with_input FILE PROGRAM_PATH [ARG]...
//
// The timing tool starts commands without a shell and with an empty standard input, but socat
// and nc read their request from standard input. Every timed client is started through this
// program, so each carries the same small cost: one more execve of a static binary.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_with_input FILE PROGRAM_PATH [ARG]...\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd == -1 || (fd != STDIN_FILENO && (dup2(fd, STDIN_FILENO) == -1 || close(fd) == -1))) {
        fprintf(stderr, "bench_with_input: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    execv(argv[2], argv + 2);
    fprintf(stderr, "bench_with_input: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
