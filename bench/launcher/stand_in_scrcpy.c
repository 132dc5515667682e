/* SPDX-License-Identifier: Apache-2.0 */
/* A stand-in for scrcpy 5.1 that answers --version at once, for
   scripts/bench-launcher. Like scrcpy (app/src/main.c) it prints its first
   line from one literal, printf("scrcpy " SCRCPY_VERSION
   " <https://github.com/Genymobile/scrcpy>\n"), which the compiler keeps
   whole in the executable's read-only data, as the string that puts() is
   given: a launcher that reads the version there finds it as in a real
   client, and one that runs --version gets scrcpy's line. The benchmark asks
   nothing else of it: any other command line fails with status 1. */
#include <stdio.h>
#include <string.h>

#define SCRCPY_VERSION "5.1"

int main(int argc, char **argv)
{
    if (argc != 2 || strcmp(argv[1], "--version") != 0)
        return 1;
    printf("scrcpy " SCRCPY_VERSION " <https://github.com/Genymobile/scrcpy>\n");
    return 0;
}
