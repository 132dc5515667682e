// SPDX-License-Identifier: Apache-2.0
// quorv-mirror --private-network: a run in a network namespace of its own.
//
// On Linux every network namespace has a loopback of its own. A run whose
// adb server, gate and scrcpy live in a namespace of their own is out of
// every other local program's reach: none can stop the run's server and
// take 127.0.0.1:5037, none can connect first to the forwarded port. The
// run has a PID namespace of its own too, and the launcher stays to the
// end, so that nothing of the run outlives it, even when it is killed.
//
// The steps of such a run, in this order:
//
//   unreachableDisplay(...)   before anything starts: the display scrcpy
//                             would show its window on must be reachable,
//                             and the user's own (display.h)
//   machineServerHeld()       before entering: no adb server on the
//                             machine's 127.0.0.1:5037 may hold the device
//                             already (server_port.h)
//   enterPrivateNetwork()     before the launcher starts the adb server
//   ... the adb server, the device list, the choice, the scrcpy check, the
//   environment and the gate's confirmation, as in a shared run; a failure
//   from here on ends through stopPrivateRun() ...
//   supervise(...)            in place of replacing the launcher by scrcpy
//
// Each routine that can fail yields the one line that says why (without the
// "quorv-mirror: " in front of it), or nothing when all is well.

#pragma once

#include "display.h"
#include "server_port.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirror {

// Moves the launcher into a new network namespace with its loopback up: as
// root, a network namespace alone; as an ordinary user, a user namespace
// that maps the user's own ids to themselves, and a network namespace in
// it. Then a PID namespace, whose first process goes on with the run, and
// so is the reaper of every process of it, the adb server too, which leaves
// its parent. The launcher that was started stays outside and never
// returns: it waits for that process, passes SIGINT, SIGTERM and SIGHUP on
// to it, and ends as it ends; that process dies with it (PR_SET_PDEATHSIG),
// SIGKILL too, and the kernel then ends every process of the run. On a
// refusal nothing is left half done that the run could mistake for a
// network of its own: the launcher must end.
std::optional<std::string> enterPrivateNetwork();

// Ends the launcher by SIGNAL, as endBy() does. In a network of its own the
// run's first process, which no signal of its own can end, ends with
// 128 + SIGNAL, and the launcher outside ends by SIGNAL in its place.
[[noreturn]] void endRunBy(int signal);

// The line that names the system setting that keeps an ordinary user out of
// user namespaces, read from the sysctl files under SYSCTL_ROOT; nothing
// when none of them does. CALL_ERRNO is the errno of the step that failed.
std::optional<std::string> userNamespaceRefusal(int callErrno,
                                                const std::string& sysctlRoot = "/proc/sys");

// How the run's adb server is stopped: the real adb's kill-server, run
// directly (the gate refuses it), with its environment.
struct ServerStop {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
};

// How long the end of a run waits, at each step, before it kills.
struct EndLimits {
    // For the adb runs that scrcpy leaves behind (the forward's removal).
    std::chrono::milliseconds leftovers{5000};
    // For kill-server.
    std::chrono::milliseconds stop{10000};
    // For every process of the run still there after kill-server.
    std::chrono::milliseconds rest{5000};
};

struct Ending {
    // scrcpy's exit status, 128 + N when signal N ended it, or 1 when it
    // could not be started.
    int status = 1;
    // Why scrcpy could not be started; empty when it was.
    std::string failure;
};

// Starts scrcpy (the file open at CLIENT, or SCRCPY_ARGV[0] when CLIENT is
// -1, with SCRCPY_ARGV and ENVIRONMENT alone) as the launcher's child,
// passes SIGINT, SIGTERM and SIGHUP on to it and waits for it; then ends
// the run as stopPrivateRun() does. When it returns, no process of the run
// is left, and the network namespace has gone with the last of them.
Ending supervise(const std::vector<std::string>& scrcpyArgv,
                 const std::vector<std::string>& environment, const ServerStop& stop,
                 int client = -1, const EndLimits& limits = {});

// The end of a run in a network of its own that ends before scrcpy starts,
// once the adb server may have started: the server stopped by kill-server,
// and every process left of the run waited for, then killed.
void stopPrivateRun(const ServerStop& stop, const EndLimits& limits = {});

}  // namespace mirror
