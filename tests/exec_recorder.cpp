// SPDX-License-Identifier: Apache-2.0
// Stands in front of a program and writes down each run of it: a copy of
// this recorder named NAME appends one line "NAME PID WORD..." (each field
// ended by 0x1f) to runs.log beside itself, then becomes the program whose
// path is in NAME.target beside itself, with the same argument vector,
// environment and descriptors, in the same process. The line is one
// write(2), so that runs of several processes do not mix. The run's
// environment goes to NAME-PID.environment beside it, each entry ended by a
// NUL.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

extern char** environ;

int main(int, char** argv)
{
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 127;
    const std::string path(self, static_cast<std::size_t>(length));
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);

    std::string target;
    std::getline(std::ifstream(dir + "/" + name + ".target"), target);

    std::string line = name + '\x1f' + std::to_string(::getpid()) + '\x1f';
    for (char** word = argv + 1; *word != nullptr; ++word)
        line += std::string(*word) + '\x1f';
    line += '\n';
    const int log =
        ::open((dir + "/runs.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0 || ::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return 127;
    ::close(log);
    std::string entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        entries += std::string(*entry) + '\0';
    std::ofstream(dir + "/" + name + "-" + std::to_string(::getpid()) + ".environment",
                  std::ios::binary)
        << entries;
    ::execve(target.c_str(), argv, environ);
    return 127;
}
