// SPDX-License-Identifier: Apache-2.0
// A stand-in for scrcpy. With "--version" it notes the run in the file
// "version-runs" and prints the file "version" beside it (the first line of
// scrcpy's answer), or never answers while a file "hang" is there; otherwise
// it writes down its process id, argument vector, environment and signal
// state, and the line it keeps when it keeps one, in the recording adb's
// form, to the file "record" beside it. The files live beside
// it because the launcher hands scrcpy no variable of its own. Built with
// FAKE_SCRCPY_BANNER (and FAKE_SCRCPY_SECOND_BANNER), it keeps that line in
// its read-only data as scrcpy does, and prints it for "--banner".

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

extern char** environ;

int main(int argc, char** argv)
{
    const std::string self = argv[0];
    const std::string dir = self.substr(0, self.rfind('/'));
#ifdef FAKE_SCRCPY_BANNER
    if (argc == 2 && std::string(argv[1]) == "--banner") {
        std::puts(FAKE_SCRCPY_BANNER);
#ifdef FAKE_SCRCPY_SECOND_BANNER
        std::puts(FAKE_SCRCPY_SECOND_BANNER);
#endif
        return 0;
    }
#endif
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::ofstream(dir + "/version-runs", std::ios::app) << "--version\n";
        if (std::filesystem::exists(dir + "/hang"))
            for (;;)
                ::pause();
        std::ifstream version(dir + "/version");
        std::cout << version.rdbuf();
        return 0;
    }
    std::ofstream record(dir + "/record", std::ios::binary);
    const auto item = [&record](const char* key, const std::string& value) {
        record << key << '=' << value << '\0';
    };
    item("pid", std::to_string(::getpid()));
    for (int i = 0; i < argc; ++i)
        item("arg", argv[i]);
    for (char** entry = environ; *entry != nullptr; ++entry)
        item("env", *entry);
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            item("ignored", std::to_string(sig));
        if (sigismember(&blocked, sig) == 1)
            item("blocked", std::to_string(sig));
    }
#ifdef FAKE_SCRCPY_BANNER
    item("banner", FAKE_SCRCPY_BANNER);
#endif
    return record.flush() ? 0 : 1;
}
