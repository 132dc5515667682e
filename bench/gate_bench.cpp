// SPDX-License-Identifier: Apache-2.0
// Throughput of the two judgements that every mirroring run pays for: the
// device list at its largest, and the server launch with its options.

#include "device_list.h"
#include "main.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

void matchesUSBLargestList(benchmark::State& state)
{
    const std::string text = deviceList();
    if (!matchesUSB(text, benchSerial, benchTransportId)) {
        state.SkipWithError("the list does not confirm the selected device");
        return;
    }
    for (auto _ : state) {
        bool confirmed = matchesUSB(text, benchSerial, benchTransportId);
        benchmark::DoNotOptimize(confirmed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    state.counters["list_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(matchesUSBLargestList);

// The words after "-s" and the serial, as scrcpy sends them for a view-only
// run, with the options in an order other than the canonical one.
std::vector<std::string> launchWords()
{
    std::vector<std::string> words = {
        "shell", "CLASSPATH=/data/local/tmp/scrcpy-server.jar", "app_process", "/",
        "com.genymobile.scrcpy.Server", QUORV_ADB_SCRCPY_RELEASE, "scid=0a1b2c3d",
    };
    std::vector<std::string> options = {
        "log_level=info", "audio=false", "tunnel_forward=true",
        "clipboard_autosync=false", "power_on=false", "control=false",
    };
    std::mt19937 generator(20240601);
    std::shuffle(options.begin(), options.end(), generator);
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

void selectedArgsLaunch(benchmark::State& state)
{
    const std::vector<std::string> words = launchWords();
    const std::string serverPath = "/usr/share/scrcpy/scrcpy-server";
    if (!selectedArgs(words, serverPath, "view")) {
        state.SkipWithError("the launch words are refused");
        return;
    }
    std::size_t bytes = 0;
    for (const std::string& word : words)
        bytes += word.size();
    for (auto _ : state) {
        auto admitted = selectedArgs(words, serverPath, "view");
        benchmark::DoNotOptimize(admitted);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(selectedArgsLaunch);

}  // namespace

BENCHMARK_MAIN();
