// SPDX-License-Identifier: Apache-2.0
#include "start_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace mirror {

namespace {

bool keptIgnoredNow(int sig)
{
    struct sigaction action {};
    return std::find(keptIgnored.begin(), keptIgnored.end(), sig) != keptIgnored.end() &&
           ::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

int startClean(posix_spawnattr_t& attributes, short flags)
{
    // Every signal, libc's own too, which sigfillset leaves out.
    sigset_t defaults;
    std::memset(&defaults, 0xff, sizeof defaults);
    for (const int sig : keptIgnored) {
        if (keptIgnoredNow(sig)) {
            sigdelset(&defaults, sig);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    int error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) {
        error = ::posix_spawnattr_setsigmask(&attributes, &none);
    }
    if (error == 0) {
        error = ::posix_spawnattr_setflags(
            &attributes,
            static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
    return error;
}

void becomeClean()
{
    // sigaction() refuses libc's own signals; the system call takes them.
    // A kernel sigaction of zeros is SIG_DFL with no flags and an empty
    // mask, whatever the order of its fields.
    const unsigned long byDefault[8] = {};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP && !keptIgnoredNow(sig)) {
            ::syscall(SYS_rt_sigaction, sig, byDefault, nullptr, NSIG / 8);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace mirror
