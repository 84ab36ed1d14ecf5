/*
** Runs a program and prints the largest resident set of it and of every
** process it waited for, in KiB, then exits with the program's exit code:
** "peak_memory OUTFILE PROGRAM ARGS...". A benchmark runs programs through
** it because an exec keeps the resident set of the process that made it
** as the high-water mark: started from a large benchmark process, the
** figure would be the benchmark's; started from this small one, it is the
** program's own.
*/
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: peak_memory OUTFILE PROGRAM [ARGS...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return 127;
    FILE *out = fopen(argv[1], "w");
    if (out) {
        fprintf(out, "%ld\n", usage.ru_maxrss);
        fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
