// SPDX-License-Identifier: Apache-2.0
#include "scrcpy_version.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks how a scrcpy client's version is told from the line "scrcpy VERSION" followed by this
// tail: in the bytes of an executable, in the same bytes behind a file descriptor, and in the
// output of a version run. The helpers stack up: strings() lays out zero-ended texts, image()
// wraps them in an ELF64 file, withSection() and withHeader() then damage single fields. Each such
// case goes through bannerVersion() in memory and, by way of written() and ofFile(), through
// bannerVersionOfFile(), and both must agree. An empty optional is the answer wherever the line is
// missing, malformed or in doubt. Real clients are read only where the environment names them.
const std::string url = " <https://github.com/Genymobile/scrcpy>";

std::string banner(const std::string& version)
{
    return "scrcpy " + version + url;
}

// The version read from the file at PATH, opened as the launcher opens it.
std::optional<std::string> ofFile(const std::string& path)
{
    // A path that cannot be opened gives -1, which is handed on as it is: the reader has to answer
    // that with no version, as the last test here expects for a path that does not exist.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::optional<std::string> version = mirror::bannerVersionOfFile(fd);
    // The descriptor stays this function's to close, and only where open() gave one.
    if (fd >= 0)
        ::close(fd);
    return version;
}

// A section of an ELF image made for the test.
struct Part {
    // The defaults make an empty Part, written {}, a loaded read-only section of no bytes; cases
    // change the type or flags to move the same text into writable data, code or a section that is
    // not loaded.
    std::uint32_t type = SHT_PROGBITS;
    std::uint64_t flags = SHF_ALLOC;  // read-only data
    std::string bytes;
};

// An ELF64 image of this machine's byte order: its header, the sections'
// bytes, then the section headers (the null one first).
std::string image(const std::vector<Part>& parts, unsigned char elfClass = ELFCLASS64)
{
    // Room for the ELF header comes first and is filled in at the end, since e_shoff is known only
    // once the sections' bytes are in place. The first section therefore starts at offset 64.
    std::string bytes(sizeof(Elf64_Ehdr), '\0');
    // Starts with one zeroed header, the null section that ELF keeps at index 0, so parts[0] has
    // index 1 in withSection().
    std::vector<Elf64_Shdr> headers(1);
    for (const Part& part : parts) {
        Elf64_Shdr header{};
        header.sh_type = part.type;
        header.sh_flags = part.flags;
        // Must be taken before the part's bytes are appended: the size so far is the offset at
        // which they will start.
        header.sh_offset = bytes.size();
        header.sh_size = part.bytes.size();
        headers.push_back(header);
        bytes += part.bytes;
    }
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elfClass;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    // The table follows the last section directly, with no padding. With the 84 bytes of rodata
    // below it starts at 64 + 84 = 148, which is no multiple of 8, so headers are copied with
    // memcpy here and not reached through a cast pointer.
    header.e_shoff = bytes.size();
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = static_cast<Elf64_Half>(headers.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    for (const Elf64_Shdr& section : headers)
        bytes.append(reinterpret_cast<const char*>(&section), sizeof section);
    return bytes;
}

// IMAGE with FIELD of section header INDEX (0 the null one) set to VALUE.
std::string withSection(std::string image, std::size_t index, std::size_t field,
                        std::uint64_t value)
{
    // The image comes by value, so a caller's oneSection stays whole for the next case. FIELD is a
    // byte offset within the section header and must be that of an 8-byte member, as sh_offset and
    // sh_size are; a narrower one would have its neighbour overwritten. For sh_size (offset 32) of
    // section 1 in oneSection, the write lands at 148 + 64 + 32 = 244.
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    std::memcpy(image.data() + header.e_shoff + index * sizeof(Elf64_Shdr) + field, &value,
                sizeof value);
    return image;
}

// IMAGE with the 8-byte FIELD of its ELF header set to VALUE.
std::string withHeader(std::string image, std::size_t field, std::uint64_t value)
{
    std::memcpy(image.data() + field, &value, sizeof value);
    return image;
}

// Writes BYTES to a file of its own in the test's scratch directory.
std::string written(const std::string& bytes, std::size_t n)
{
    // N keeps the names apart, so that no case reads the bytes of another.
    const std::string path = ::testing::TempDir() + "scrcpy-version-" + std::to_string(n);
    FILE* file = std::fopen(path.c_str(), "wb");
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void; hence the null check after it.
    EXPECT_NE(file, nullptr) << path;
    if (file != nullptr) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }
    return path;
}

std::string strings(const std::vector<std::string>& texts)
{
    // The leading zero byte gives the first text a zero before it as well, so each text stands
    // between two zeros: strings({"a"}) is 00 'a' 00.
    std::string data(1, '\0');
    for (const std::string& text : texts)
        data += text + std::string(1, '\0');
    return data;
}

TEST(ScrcpyVersion, ReadsTheBannerOnlyWhereTheFileHoldsItExactlyOnce)
{
    // The images are always laid out with Elf64 structs, so a build with pointers of another size
    // stops here.
    static_assert(sizeof(void*) == 8, "the images are ELF64");
    // 84 bytes in all: 1 for the leading zero, 10, 50 and 23 for the texts with their zeros. The
    // third text names the version without the tail, so it must not count as a second banner.
    const std::string rodata = strings({"ERROR: %s", banner("5.1"), "Recorded by scrcpy 5.1"});
    struct Case {
        std::string label;
        std::string bytes;
        std::optional<std::string> version;
    };
    std::string sectionBeyond = image({{SHT_PROGBITS, SHF_ALLOC, rodata}});
    // e_shnum still says 2, so the table now runs 64 bytes past the end of the file.
    sectionBeyond.resize(sectionBeyond.size() - sizeof(Elf64_Shdr));  // its header cut
    std::string noSections = image({{SHT_PROGBITS, SHF_ALLOC, rodata}});
    // Only the offset is cleared; e_shnum keeps its 2, so a reader that went by the count alone
    // would take the ELF header for a section header.
    std::memset(noSections.data() + offsetof(Elf64_Ehdr, e_shoff), 0, sizeof(Elf64_Off));
    const std::string oneSection = image({{SHT_PROGBITS, SHF_ALLOC, rodata}});
    // 64 + 84 + 2 * 64 = 276. As the size of section 1, which starts at 64, it puts the end at
    // 340; as an offset, 276 is the first byte outside the file.
    const std::uint64_t fileSize = oneSection.size();
    // 2^64 - 1, from which the wrapping cases are made. A size of all - 64 + 2 at offset 64 adds
    // up to 1 modulo 2^64, and a table at all - 8 with its 128 bytes ends at 119: both ends look
    // as if they lay within the file, so a plain comparison of offset plus size would let them
    // pass.
    constexpr std::uint64_t all = ~std::uint64_t{0};
    // The banner's section, then three more over the section headers: each
    // alone within the file, together more than it.
    std::string overSearched = image({{SHT_PROGBITS, SHF_ALLOC, rodata}, {}, {}, {}});
    // Five headers, the null one included, so this equals e_shoff: 468 - 320 = 148. Sections 2 to
    // 4 each get the range 148 to 468, which ends exactly at the end of the file. With rodata the
    // search would cover 84 + 3 * 320 = 1044 bytes of a file of 468.
    const std::uint64_t table = overSearched.size() - 5 * sizeof(Elf64_Shdr);
    for (std::size_t i = 2; i <= 4; ++i) {
        overSearched = withSection(overSearched, i, offsetof(Elf64_Shdr, sh_offset), table);
        overSearched =
            withSection(overSearched, i, offsetof(Elf64_Shdr, sh_size), 5 * sizeof(Elf64_Shdr));
    }
    // A line counts only as a whole string: it starts its section or follows a zero byte, and ends
    // at a zero, with one line feed allowed before it. The tail occurring once more, even in an
    // unrelated string, leaves the file in doubt. The header cut at 40 bytes ends just before
    // e_shoff.
    const std::vector<Case> cases = {
        {"once, as puts() is given it", image({{SHT_PROGBITS, SHF_ALLOC, rodata}}), "5.1"},
        {"once, with its line feed",
         image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.1") + "\n"})}}), "5.1"},
        {"at the start of its section", image({{SHT_PROGBITS, SHF_ALLOC, banner("5.1") + '\0'}}),
         "5.1"},
        {"another version", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("3.3.4")})}}),
         "3.3.4"},
        // Read as they stand, to be refused as other versions.
        {"5.1.1", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.1.1")})}}), "5.1.1"},
        {"5.10", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.10")})}}), "5.10"},
        // A version is digits and dots; any other word leaves the file in
        // doubt, a format string's too.
        {"5.1-rc1", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.1-rc1")})}}),
         std::nullopt},
        {"' 5.1'", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner(" 5.1")})}}), std::nullopt},
        {"a format string", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("%s")})}}),
         std::nullopt},
        {"a format string beside the line",
         image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("%s"), banner("5.1")})}}), std::nullopt},
        {"5..1", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5..1")})}}), std::nullopt},
        {"5.1.", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.1.")})}}), std::nullopt},
        {".5", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner(".5")})}}), std::nullopt},
        // In doubt: nothing, and scrcpy --version decides.
        {"twice, two versions",
         image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.1"), banner("3.3.4")})}}),
         std::nullopt},
        {"twice, one version",
         image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.1"), banner("5.1")})}}), std::nullopt},
        {"once in each of two sections",
         image({{SHT_PROGBITS, SHF_ALLOC, rodata}, {SHT_PROGBITS, SHF_ALLOC, rodata}}),
         std::nullopt},
        {"beside the same tail in another string",
         image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.1"), "see" + url})}}), std::nullopt},
        {"the tail of a longer string",
         image({{SHT_PROGBITS, SHF_ALLOC, strings({"not " + banner("5.1")})}}), std::nullopt},
        {"not ended by a zero byte", image({{SHT_PROGBITS, SHF_ALLOC, "\0" + banner("5.1")}}),
         std::nullopt},
        {"followed by more", image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.1") + " and"})}}),
         std::nullopt},
        {"an empty version", image({{SHT_PROGBITS, SHF_ALLOC, strings({"scrcpy" + url})}}),
         std::nullopt},
        {"a control character in the version",
         image({{SHT_PROGBITS, SHF_ALLOC, strings({banner("5.1\x1b")})}}), std::nullopt},
        {"none", image({{SHT_PROGBITS, SHF_ALLOC, strings({"scrcpy 5.1"})}}), std::nullopt},
        {"only in writable data", image({{SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, rodata}}),
         std::nullopt},
        {"only in code", image({{SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, rodata}}), std::nullopt},
        {"only in a section not loaded", image({{SHT_PROGBITS, 0, rodata}}), std::nullopt},
        {"ELF of the other class", image({{SHT_PROGBITS, SHF_ALLOC, rodata}}, ELFCLASS32),
         std::nullopt},
        {"a section header table beyond the file", sectionBeyond, std::nullopt},
        {"no section headers", noSections, std::nullopt},
        {"a script that prints it",
         "#!/bin/sh\necho '" + banner("5.1") + "'\n" + strings({banner("5.1")}), std::nullopt},
        {"nothing", "", std::nullopt},
        {"a header cut short", image({}).substr(0, 40), std::nullopt},
        // Crafted to have the search read beyond the file, wrap or run long.
        {"across two sections",
         image({{SHT_PROGBITS, SHF_ALLOC, std::string(1, '\0') + "scrcpy 5.1 <https://git"},
                {SHT_PROGBITS, SHF_ALLOC, "hub.com/Genymobile/scrcpy>" + std::string(1, '\0')}}),
         std::nullopt},
        {"its tail whole in the next section",
         image({{SHT_PROGBITS, SHF_ALLOC, std::string(1, '\0') + "scrcpy 5.1"},
                {SHT_PROGBITS, SHF_ALLOC, url + std::string(1, '\0')}}),
         std::nullopt},
        {"cut short in its sections", oneSection.substr(0, sizeof(Elf64_Ehdr) + 20), std::nullopt},
        {"a section running past the end of the file",
         withSection(oneSection, 1, offsetof(Elf64_Shdr, sh_size), fileSize), std::nullopt},
        {"a section starting past the end of the file",
         withSection(oneSection, 1, offsetof(Elf64_Shdr, sh_offset), fileSize + 1), std::nullopt},
        {"a section of the largest size",
         withSection(oneSection, 1, offsetof(Elf64_Shdr, sh_size), all), std::nullopt},
        {"a section whose end wraps around",
         withSection(oneSection, 1, offsetof(Elf64_Shdr, sh_size), all - sizeof(Elf64_Ehdr) + 2),
         std::nullopt},
        {"section headers whose end wraps around",
         withHeader(oneSection, offsetof(Elf64_Ehdr, e_shoff), all - 8), std::nullopt},
        {"section headers past the end of the file",
         withHeader(oneSection, offsetof(Elf64_Ehdr, e_shoff), fileSize), std::nullopt},
        {"sections searched adding up to more than the file", overSearched, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(mirror::bannerVersion(c.bytes), c.version) << c.label;
        // The file is read piece by piece, not whole: the same verdicts.
        const std::string path = written(c.bytes, i);
        // Expected, not asserted, so the file is removed and the later cases run even when one
        // fails.
        EXPECT_EQ(ofFile(path), c.version) << c.label << ", from a file";
        ::unlink(path.c_str());
    }
}

TEST(ScrcpyVersion, ReadsTheFirstLineOfItsVersionRun)
{
    struct Case {
        std::string line;
        std::optional<std::string> version;
    };
    // Unlike in a file, the tail may be missing here: "scrcpy 5.1" is enough, and so is "scrcpy 5"
    // with no dot. The space is strict, though: exactly one between the name and the version, none
    // before the name, no tab.
    const std::vector<Case> cases = {
        {banner("5.1"), "5.1"},
        {"scrcpy 5.1", "5.1"},
        {banner("3.3.4"), "3.3.4"},
        {banner("5.1.1"), "5.1.1"},
        {banner("5.10"), "5.10"},
        {"scrcpy 5", "5"},
        // A version word is digits and dots.
        {banner("5.1-rc1"), std::nullopt},
        {banner("%s"), std::nullopt},
        {banner("v5.1"), std::nullopt},
        {banner("5..1"), std::nullopt},
        {banner("5.1."), std::nullopt},
        {"scrcpy  5.1" + url, std::nullopt},
        {" scrcpy 5.1" + url, std::nullopt},
        {"scrcpy\t5.1", std::nullopt},
        {"scrcpy 5.1\x1b[2J", std::nullopt},
        {"scrcpy", std::nullopt},
        {"usage: x", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mirror::reportedVersion(c.line), c.version) << c.line;
}

// The clients that scripts/build-scrcpy builds, read where they keep the line.
TEST(ScrcpyVersion, ReadsTheRealClientsFromTheirExecutables)
{
    // Both variables are needed; with either one unset the whole test is skipped, not failed.
    const char* admitted = ::getenv("QUORV_TEST_SCRCPY");
    const char* other = ::getenv("QUORV_TEST_SCRCPY_OTHER");
    if (admitted == nullptr || other == nullptr)
        GTEST_SKIP() << "QUORV_TEST_SCRCPY and QUORV_TEST_SCRCPY_OTHER are not set "
                        "(scripts/build-scrcpy names them): skipping the real clients";
    // The other is of its own version: the release it was built from, which
    // scripts/build-scrcpy writes beside its bin/.
    std::ifstream file(std::filesystem::path(other).parent_path().parent_path() / "source-release");
    // For /a/bin/scrcpy the file is /a/source-release. Reading with >> takes one word, so a line
    // feed at its end does not enter the comparison.
    std::string release;
    ASSERT_TRUE(file >> release) << "no source-release beside the bin/ of " << other;
    // This client must carry the release this build was compiled with, while the other is held to
    // the release noted beside it.
    EXPECT_EQ(ofFile(admitted), QUORV_ADB_SCRCPY_RELEASE) << admitted;
    EXPECT_EQ(ofFile(other), release) << other;
    EXPECT_EQ(ofFile("/nonexistent/scrcpy"), std::nullopt);
}

}  // namespace
