/* SPDX-License-Identifier: Apache-2.0 */
/* Runs, one after the other, the programs that a run of the launcher was
   seen to start, each as the launcher started it: the same path, argument
   vector and environment, its input from /dev/null, its standard output and
   standard error into one pipe that is read to its end, then waited for.
   It does nothing else: the least that any launcher of these programs can
   cost, against which scripts/bench-launcher times quorv-mirror.

     bare_sequence LIST

   LIST holds one record per program, each field ended by a NUL byte: the
   path, the number of argument words, the words, the number of environment
   entries, the entries. An empty LIST runs nothing: the runner's own start.
   Exit status 0 once every program has been run, whatever their statuses;
   2 when LIST cannot be read or a program cannot be started. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { listBytes = 1 << 20, maxWords = 4096 };

static char list[listBytes];
static char sink[65536];

/* The next field of the list from *at, or NULL at its end. */
static char *field(size_t *at, size_t size)
{
    char *start = list + *at;
    char *end = *at < size ? memchr(start, '\0', size - *at) : NULL;
    if (end == NULL)
        return NULL;
    *at = (size_t)(end - list) + 1;
    return start;
}

/* COUNT fields from *at into words, ended by NULL; 0 when they are not all there. */
static int words(size_t *at, size_t size, char **into)
{
    char *count = field(at, size);
    long n = count == NULL ? -1 : strtol(count, NULL, 10);
    if (n < 0 || n >= maxWords)
        return 0;
    for (long i = 0; i < n; ++i)
        if ((into[i] = field(at, size)) == NULL)
            return 0;
    into[n] = NULL;
    return 1;
}

static int run(const char *path, char **argv, char **envp)
{
    posix_spawn_file_actions_t actions;
    int out[2];
    pid_t child;
    if (pipe2(out, O_CLOEXEC) != 0)
        return 0;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    int started = posix_spawn(&child, path, &actions, NULL, argv, envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    while (started && read(out[0], sink, sizeof sink) > 0) {
    }
    close(out[0]);
    if (started)
        waitpid(child, NULL, 0);
    return started;
}

int main(int argc, char **argv)
{
    static char *args[maxWords], *env[maxWords];
    size_t size = 0, at = 0;
    ssize_t n;
    int fd = argc == 2 ? open(argv[1], O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        fprintf(stderr, "usage: bare_sequence LIST\n");
        return 2;
    }
    while ((n = read(fd, list + size, sizeof list - size)) > 0)
        size += (size_t)n;
    close(fd);
    for (char *path; (path = field(&at, size)) != NULL;) {
        if (!words(&at, size, args) || !words(&at, size, env) || !run(path, args, env)) {
            fprintf(stderr, "bare_sequence: cannot run %s\n", path);
            return 2;
        }
    }
    return 0;
}
