// SPDX-License-Identifier: Apache-2.0
// selectedArgs and port over arbitrary words, against the table of the
// admitted shapes in fuzz_reference.h.
//
// Input: the first byte picks the mode (odd: "control", even: "view"); the
// rest is the words, separated by NUL bytes.

#include "fuzz_reference.h"
#include "fuzz_support.h"
#include "main.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr std::string_view serverPath = "/usr/share/scrcpy/scrcpy-server";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view mode = (data[0] & 1) != 0 ? "control" : "view";
    const std::vector<std::string_view> fields =
        splitAtZeros(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    const std::vector<std::string> words(fields.begin(), fields.end());

    for (const std::string& word : words)
        check(port(word) == reference::port(word));
    check(selectedArgs(words, serverPath, mode) ==
          reference::selectedArgs(words, serverPath, mode));
    return 0;
}
