/*
** pacparser's time for one evaluation of a proxy script, as a program a
** benchmark runs beside our evaluator: each round starts the engine,
** parses the script, asks for the proxy of the URL and cleans up, as a
** one-off lookup does. Prints the mean milliseconds per round and the
** answer: "<ms> <answer>".
*/
#include <pacparser.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int quiet(const char *fmt, va_list argp) {
    (void)fmt;
    (void)argp;
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: pacparser_time SCRIPT URL HOST ROUNDS\n");
        return 2;
    }
    int rounds = atoi(argv[4]);
    if (rounds < 1) rounds = 1;
    pacparser_set_error_printer(quiet);
    char answer[512] = "";
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < rounds; i++) {
        if (!pacparser_init() || !pacparser_parse_pac_file(argv[1])) {
            fprintf(stderr, "pacparser_time: the script does not run\n");
            return 1;
        }
        char *r = pacparser_find_proxy(argv[2], argv[3]);
        snprintf(answer, sizeof answer, "%s", r ? r : "");
        pacparser_cleanup();
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ms = ((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6) / rounds;
    printf("%.3f %s\n", ms, answer);
    return 0;
}
