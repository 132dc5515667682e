// SPDX-License-Identifier: Apache-2.0
#include "scrcpy_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace mirror {

namespace {

constexpr std::string_view head = "scrcpy ";
constexpr std::string_view tail = " <https://github.com/Genymobile/scrcpy>";
// A scrcpy client is some hundreds of kilobytes; a static build a few
// megabytes. A larger file is read the slow way, by its --version.
constexpr std::size_t largestClient = std::size_t{64} << 20;

constexpr bool wide = sizeof(void*) == 8;
using Header = std::conditional_t<wide, Elf64_Ehdr, Elf32_Ehdr>;
using Section = std::conditional_t<wide, Elf64_Shdr, Elf32_Shdr>;
constexpr unsigned char nativeClass = wide ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char nativeOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

bool printable(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

template <class T>
T at(std::string_view image, std::size_t offset)
{
    T value;
    std::memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

// Adds the version of each banner in DATA to FOUND; false when the tail of
// the banner stands in DATA in any other string, which leaves the file in
// doubt.
bool banners(std::string_view data, std::vector<std::string>& found)
{
    for (std::size_t end = data.find(tail); end != std::string_view::npos;
         end = data.find(tail, end + 1)) {
        const std::size_t nul = data.rfind('\0', end);
        const std::size_t start = nul == std::string_view::npos ? 0 : nul + 1;
        std::string_view after = data.substr(end + tail.size());
        if (after.starts_with('\n')) {
            after.remove_prefix(1);
        }
        const std::string_view string = data.substr(start, end - start);
        if (!after.starts_with('\0') || !string.starts_with(head)) {
            return false;
        }
        const std::string_view version = string.substr(head.size());
        if (version.empty() || !printable(version)) {
            return false;
        }
        found.emplace_back(version);
    }
    return true;
}

bool readOnlyData(const Section& section)
{
    return section.sh_type == SHT_PROGBITS && (section.sh_flags & SHF_ALLOC) != 0 &&
           (section.sh_flags & (SHF_WRITE | SHF_EXECINSTR)) == 0;
}

}  // namespace

std::optional<std::string> bannerVersion(std::string_view image)
{
    if (image.size() < sizeof(Header) || !image.starts_with(ELFMAG) ||
        static_cast<unsigned char>(image[EI_CLASS]) != nativeClass ||
        static_cast<unsigned char>(image[EI_DATA]) != nativeOrder) {
        return std::nullopt;
    }
    const auto header = at<Header>(image, 0);
    if (header.e_shentsize != sizeof(Section) || header.e_shoff == 0 || header.e_shnum == 0 ||
        header.e_shoff > image.size() ||
        header.e_shnum > (image.size() - header.e_shoff) / sizeof(Section)) {
        return std::nullopt;
    }
    std::vector<std::string> found;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const auto section = at<Section>(image, header.e_shoff + i * sizeof(Section));
        if (!readOnlyData(section)) {
            continue;
        }
        if (section.sh_offset > image.size() ||
            section.sh_size > image.size() - section.sh_offset ||
            !banners(image.substr(section.sh_offset, section.sh_size), found)) {
            return std::nullopt;
        }
    }
    if (found.size() != 1) {
        return std::nullopt;
    }
    return found.front();
}

std::optional<std::string> bannerVersionOfFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string image;
    struct stat file {};
    bool whole = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) &&
                 static_cast<std::size_t>(file.st_size) <= largestClient;
    if (whole) {
        image.resize(static_cast<std::size_t>(file.st_size));
        std::size_t done = 0;
        while (whole && done < image.size()) {
            const ssize_t n = ::read(fd, image.data() + done, image.size() - done);
            whole = n > 0;
            done += whole ? static_cast<std::size_t>(n) : 0;
        }
    }
    ::close(fd);
    if (!whole) {
        return std::nullopt;
    }
    return bannerVersion(image);
}

std::optional<std::string> reportedVersion(std::string_view firstLine)
{
    if (!firstLine.starts_with(head)) {
        return std::nullopt;
    }
    const std::string_view rest = firstLine.substr(head.size());
    const std::string_view version = rest.substr(0, rest.find(' '));
    if (version.empty() || !printable(version)) {
        return std::nullopt;
    }
    return std::string(version);
}

}  // namespace mirror
