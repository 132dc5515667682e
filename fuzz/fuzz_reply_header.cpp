// SPDX-License-Identifier: Apache-2.0
// replyLength over arbitrary bytes, against a parse of its own.

#include "fuzz_reference.h"
#include "fuzz_support.h"
#include "main.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    check(replyLength(header) == reference::replyLength(header));
    return 0;
}
