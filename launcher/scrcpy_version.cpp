// SPDX-License-Identifier: Apache-2.0
#include "scrcpy_version.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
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

// Room for the bytes read from a file, left as it is until they are read
// in (a string's resize would first fill it with zeros).
class Buffer {
public:
    char* room(std::size_t size)
    {
        if (size > size_) {
            bytes_ = std::make_unique_for_overwrite<char[]>(size);
            size_ = size;
        }
        return bytes_.get();
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

// The bytes of an ELF file, an image in memory or an open file of a known
// size. A file is read only where the search looks (its header, its
// section headers and the sections searched), not whole: most of a client
// is code.
class Bytes {
public:
    explicit Bytes(std::string_view image) : image_(image), size_(image.size()) {}
    Bytes(int fd, std::size_t size) : fd_(fd), size_(size) {}

    std::size_t size() const { return size_; }

    // The SIZE bytes at OFFSET, which the caller has found to lie within
    // the file; nothing when they cannot be read whole (a file cut short
    // since its size was taken). BUFFER holds them when they come from a
    // file.
    std::optional<std::string_view> at(std::size_t offset, std::size_t size, Buffer& buffer) const
    {
        if (fd_ < 0) {
            return image_.substr(offset, size);
        }
        char* to = buffer.room(size);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n =
                ::pread(fd_, to + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            done += static_cast<std::size_t>(n);
        }
        return std::string_view(to, size);
    }

private:
    std::string_view image_;
    int fd_ = -1;
    std::size_t size_;
};

// SIZE bytes at OFFSET lie within a file of FILE bytes (without overflow).
bool within(std::uint64_t offset, std::uint64_t size, std::size_t file)
{
    return offset <= file && size <= file - offset;
}

// Whether WORD is a version as scrcpy's releases number them: groups of
// digits joined by single dots ("5.1", "3.3.4"). A format string's "%s" is
// none, nor is anything else that a build could print in its place.
bool isVersion(std::string_view word)
{
    bool digitLast = false;
    for (const char c : word) {
        if (c >= '0' && c <= '9') {
            digitLast = true;
        } else if (c == '.' && digitLast) {
            digitLast = false;
        } else {
            return false;
        }
    }
    return digitLast;
}

template <class T>
T at(std::string_view bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Where the banner's tail next stands in DATA from FROM on, or npos. The
// search skips by the tail's length where a byte of the data is none of
// the tail's: read-only data is mostly other strings.
std::size_t find(std::string_view data, std::size_t from)
{
    static const std::boyer_moore_horspool_searcher searcher(tail.begin(), tail.end());
    const std::string_view rest = data.substr(from);
    const std::string_view::const_iterator found = std::search(rest.begin(), rest.end(), searcher);
    return found == rest.end() ? std::string_view::npos
                               : from + static_cast<std::size_t>(found - rest.begin());
}

// Adds the version of each banner in DATA to FOUND; false when the tail of
// the banner stands in DATA in any other string, which leaves the file in
// doubt.
bool banners(std::string_view data, std::vector<std::string>& found)
{
    for (std::size_t end = find(data, 0); end != std::string_view::npos;
         end = find(data, end + 1)) {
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
        if (!isVersion(version)) {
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

std::optional<std::string> bannerVersionOf(const Bytes& file)
{
    Buffer buffer;
    const auto start =
        file.size() < sizeof(Header) ? std::nullopt : file.at(0, sizeof(Header), buffer);
    if (!start || !start->starts_with(ELFMAG) ||
        static_cast<unsigned char>((*start)[EI_CLASS]) != nativeClass ||
        static_cast<unsigned char>((*start)[EI_DATA]) != nativeOrder) {
        return std::nullopt;
    }
    const auto header = at<Header>(*start, 0);
    if (header.e_shentsize != sizeof(Section) || header.e_shoff == 0 || header.e_shnum == 0 ||
        !within(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Section), file.size())) {
        return std::nullopt;
    }
    Buffer tableBuffer;
    const auto table =
        file.at(header.e_shoff, std::size_t{header.e_shnum} * sizeof(Section), tableBuffer);
    if (!table) {
        return std::nullopt;
    }
    std::vector<std::string> found;
    // Sections that overlap could have the search go over the same bytes
    // again and again; a file whose searched sections add up to more than
    // the file is in doubt.
    std::uint64_t searched = 0;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const auto section = at<Section>(*table, i * sizeof(Section));
        if (!readOnlyData(section)) {
            continue;
        }
        searched += section.sh_size;
        if (!within(section.sh_offset, section.sh_size, file.size()) || searched > file.size()) {
            return std::nullopt;
        }
        const auto data = file.at(section.sh_offset, section.sh_size, buffer);
        if (!data || !banners(*data, found)) {
            return std::nullopt;
        }
    }
    if (found.size() != 1) {
        return std::nullopt;
    }
    return found.front();
}

}  // namespace

std::optional<std::string> bannerVersion(std::string_view image)
{
    return bannerVersionOf(Bytes(image));
}

std::optional<std::string> bannerVersionOfFile(int fd)
{
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) ||
        static_cast<std::size_t>(file.st_size) > largestClient) {
        return std::nullopt;
    }
    return bannerVersionOf(Bytes(fd, static_cast<std::size_t>(file.st_size)));
}

std::optional<std::string> reportedVersion(std::string_view firstLine)
{
    if (!firstLine.starts_with(head)) {
        return std::nullopt;
    }
    const std::string_view rest = firstLine.substr(head.size());
    const std::string_view version = rest.substr(0, rest.find(' '));
    if (!isVersion(version)) {
        return std::nullopt;
    }
    return std::string(version);
}

}  // namespace mirror
