// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: starts one scrcpy mirroring run through the quorv-adb gate.

#include "run.h"

#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv)
{
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    return mirror::run(words, environment);
}
