/* SPDX-License-Identifier: Apache-2.0 */
/* Times whole processes run by turns: every round starts each command once,
   the order rotated by one place from round to round, so that a drift of
   the machine falls on all commands alike, run by run. Standard output and
   standard error go to /dev/null; exit statuses are not looked at.

     alternate NAMES ROUNDS PROGRAM ARGS... -- PROGRAM ARGS... [-- ...]

   NAMES is a comma-separated list, a name for each command. Prints one line
   for each: name, median, first quartile, fastest and slowest run in
   microseconds, each followed by its ratio to that of the first command. Ten rounds go first
   as a warm-up and are not counted. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { maxCommands = 16, warmUpRounds = 10 };

static double microseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

static int ascending(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double runOnce(char **command, const posix_spawn_file_actions_t *quiet)
{
    pid_t child;
    double start = microseconds();
    if (posix_spawn(&child, command[0], quiet, NULL, command, environ) != 0) {
        fprintf(stderr, "alternate: cannot run %s\n", command[0]);
        exit(2);
    }
    waitpid(child, NULL, 0);
    return microseconds() - start;
}

int main(int argc, char **argv)
{
    char **commands[maxCommands];
    const char *names[maxCommands];
    double *times[maxCommands];
    double first[4] = {0, 0, 0, 0};
    posix_spawn_file_actions_t quiet;
    int count = 0, rounds;
    if (argc < 4 || (rounds = atoi(argv[2])) < 4) {
        fprintf(stderr, "usage: alternate NAMES ROUNDS PROGRAM ARGS... [-- PROGRAM ARGS...]\n");
        return 2;
    }
    commands[count++] = &argv[3];
    for (int i = 3; i < argc && count < maxCommands; ++i)
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL;
            commands[count++] = &argv[i + 1];
        }
    names[0] = strtok(argv[1], ",");
    for (int c = 1; c < count; ++c)
        names[c] = strtok(NULL, ",");
    for (int c = 0; c < count; ++c)
        if (names[c] == NULL || (times[c] = malloc(sizeof(double) * (size_t)rounds)) == NULL)
            return 2;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

    for (int round = -warmUpRounds; round < rounds; ++round)
        for (int place = 0; place < count; ++place) {
            int c = (place + (round + warmUpRounds)) % count;
            double took = runOnce(commands[c], &quiet);
            if (round >= 0)
                times[c][round] = took;
        }

    for (int c = 0; c < count; ++c) {
        double figures[4];
        qsort(times[c], (size_t)rounds, sizeof(double), ascending);
        figures[0] = times[c][rounds / 2];
        figures[1] = times[c][rounds / 4];
        figures[2] = times[c][0];
        figures[3] = times[c][rounds - 1];
        if (c == 0)
            memcpy(first, figures, sizeof first);
        printf("  %-22s", names[c]);
        for (int f = 0; f < 4; ++f)
            printf(" %8.1f us %6.3f", figures[f], figures[f] / first[f]);
        printf("\n");
    }
    return 0;
}
