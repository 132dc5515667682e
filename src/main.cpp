// SPDX-License-Identifier: Apache-2.0
// quorv-adb: admits the few exact adb requests of one scrcpy mirroring run,
// confirms the selected USB device with the local adb server, and then
// becomes the real adb with the server and the transport pinned.

#include "main.h"

#include "process_unix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <new>

// ---------------------------------------------------------------------------
// Value checks

namespace {

bool isSerialChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
}

bool isLowerHex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

// Hand-written rather than std::regex: exact, no recursion per character,
// and nothing to compile at start-up.
const Pattern serialPattern{"", isSerialChar, 1, 128};
const Pattern scidPattern{"scid=", isLowerHex, 8, 8};
const Pattern socketPattern{"localabstract:scrcpy_", isLowerHex, 8, 8};
const Pattern digitsPattern{"", isDigit, 1, SIZE_MAX};

bool matches(const Pattern& pattern, std::string_view value)
{
    if (!value.starts_with(pattern.prefix))
        return false;
    const std::string_view rest = value.substr(pattern.prefix.size());
    return rest.size() >= pattern.minCount && rest.size() <= pattern.maxCount &&
           std::all_of(rest.begin(), rest.end(),
                       [&](char c) { return pattern.member(static_cast<unsigned char>(c)); });
}

bool number(std::string_view text, std::uint64_t low, std::uint64_t high)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (error != std::errc() || stop != end)
        return false;
    // from_chars already refuses signs and blanks; the pattern keeps it so
    // whatever the reader would tolerate.
    return matches(digitsPattern, text) && value >= low && value <= high;
}

// ---------------------------------------------------------------------------
// Selected-device request rules

namespace {

constexpr std::string_view portPrefix = "tcp:";
constexpr std::uint64_t lowestPort = 27183;
constexpr std::uint64_t highestPort = 27199;

constexpr std::string_view remoteServerPath = "/data/local/tmp/scrcpy-server.jar";

#ifndef QUORV_ADB_SCRCPY_RELEASE
#error "QUORV_ADB_SCRCPY_RELEASE names the scrcpy release whose launch the gate admits"
#endif

// scrcpy's client puts its own release in the sixth word, and its server on
// the device starts only for a client of that same release.
constexpr std::array<std::string_view, 6> serverLaunchWords = {
    "shell", "CLASSPATH=/data/local/tmp/scrcpy-server.jar",
    "app_process", "/",
    "com.genymobile.scrcpy.Server", QUORV_ADB_SCRCPY_RELEASE,
};

constexpr std::array<std::string_view, 5> serverOptionWords = {
    "log_level=info", "audio=false", "tunnel_forward=true",
    "clipboard_autosync=false", "power_on=false",
};

// Required in mode "view" only, after the five above.
constexpr std::string_view viewOnlyOption = "control=false";

using Words = std::vector<std::string>;

Words copyOf(std::span<const std::string> words)
{
    return Words(words.begin(), words.end());
}

std::optional<Words> forwardArgs(std::span<const std::string> words)
{
    if (words[1] == "--remove" && port(words[2]))
        return copyOf(words);
    if (port(words[1]) && matches(socketPattern, words[2]))
        return Words{words[0], "--no-rebind", words[1], words[2]};
    return std::nullopt;
}

std::vector<std::string_view> requiredOptions(std::string_view mode)
{
    std::vector<std::string_view> options(serverOptionWords.begin(), serverOptionWords.end());
    if (mode == "view")
        options.push_back(viewOnlyOption);
    return options;
}

std::optional<Words> launchArgs(std::span<const std::string> words, std::string_view mode)
{
    constexpr std::size_t scidIndex = serverLaunchWords.size();
    if (words.size() <= scidIndex ||
        !std::equal(serverLaunchWords.begin(), serverLaunchWords.end(), words.begin()) ||
        !matches(scidPattern, words[scidIndex]))
        return std::nullopt;
    const std::span<const std::string> given = words.subspan(scidIndex + 1);
    const std::vector<std::string_view> required = requiredOptions(mode);
    if (given.size() != required.size())
        return std::nullopt;
    // The required options are distinct and the counts agree, so presence
    // of each one admits exactly the rearrangements of the list.
    Words result = copyOf(words.first(scidIndex + 1));
    for (std::string_view option : required) {
        if (std::find(given.begin(), given.end(), option) == given.end())
            return std::nullopt;
        result.emplace_back(option);
    }
    return result;
}

}  // namespace

bool port(std::string_view text)
{
    return text.starts_with(portPrefix) &&
           number(text.substr(portPrefix.size()), lowestPort, highestPort);
}

std::optional<std::vector<std::string>> selectedArgs(std::span<const std::string> words,
                                                     std::string_view serverPath,
                                                     std::string_view mode)
{
    if (words.size() == 3 && words[0] == "push" && words[1] == serverPath &&
        words[2] == remoteServerPath)
        return copyOf(words);
    // A three-word forward is decided here and never reaches the launch rules.
    if (words.size() == 3 && words[0] == "forward")
        return forwardArgs(words);
    return launchArgs(words, mode);
}

// ---------------------------------------------------------------------------
// Device list match

namespace {

constexpr std::size_t longestLine = 65535;
constexpr std::string_view blockOpener = "device {";
constexpr std::string_view blockCloser = "}";
constexpr std::string_view keySeparator = ": ";

// The UTF-8 forms of the Unicode White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> unicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Indexed by byte: one load per byte of a line's indentation.
constexpr std::array<bool, 256> asciiSpaces = [] {
    std::array<bool, 256> table{};
    for (char c : {'\t', '\n', '\v', '\f', '\r', ' '})
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool isAsciiSpace(char c)
{
    return asciiSpaces[static_cast<unsigned char>(c)];
}

// The width of the white-space character outside ASCII at the front or the
// back of `text`, or 0. Only an edge byte outside ASCII can start or end
// one, so the table is probed at those edges alone. A white-space sequence
// is never the tail of a longer valid character, so matching the encodings
// at the back finds exactly the trailing characters.
std::size_t unicodeSpaceAt(std::string_view text, bool front)
{
    if (text.empty() || static_cast<unsigned char>(front ? text.front() : text.back()) < 0x80)
        return 0;
    for (std::string_view space : unicodeSpaces)
        if (front ? text.starts_with(space) : text.ends_with(space))
            return space.size();
    return 0;
}

std::string_view trim(std::string_view text)
{
    for (;;) {
        std::size_t blanks = 0;
        while (blanks < text.size() && isAsciiSpace(text[blanks]))
            ++blanks;
        text.remove_prefix(blanks);
        const std::size_t width = unicodeSpaceAt(text, true);
        if (width == 0)
            break;
        text.remove_prefix(width);
    }
    for (;;) {
        std::size_t kept = text.size();
        while (kept > 0 && isAsciiSpace(text[kept - 1]))
            --kept;
        text = text.substr(0, kept);
        const std::size_t width = unicodeSpaceAt(text, false);
        if (width == 0)
            break;
        text.remove_suffix(width);
    }
    return text;
}

// The digits must all be hexadecimal: from_chars alone would stop early.
std::optional<std::uint32_t> hexNumber(std::string_view digits)
{
    const auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isHex))
        return std::nullopt;
    std::uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// The length of the valid UTF-8 character at the front of `text`, or 0.
std::size_t characterLength(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

void appendUtf8(std::string& out, std::uint32_t scalar)
{
    const auto put = [&](std::uint32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (scalar < 0x80) {
        put(scalar);
    } else if (scalar < 0x800) {
        put(0xC0 | (scalar >> 6));
        put(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        put(0xE0 | (scalar >> 12));
        put(0x80 | ((scalar >> 6) & 0x3F));
        put(0x80 | (scalar & 0x3F));
    } else {
        put(0xF0 | (scalar >> 18));
        put(0x80 | ((scalar >> 12) & 0x3F));
        put(0x80 | ((scalar >> 6) & 0x3F));
        put(0x80 | (scalar & 0x3F));
    }
}

constexpr std::array<std::pair<char, char>, 8> simpleEscapes = {{
    {'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
    {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'\\', '\\'},
}};

// Decodes the escape of `width` hexadecimal digits whose letter starts
// `rest`; yields how many bytes it took, or 0.
std::size_t unescapeHex(std::string_view rest, std::size_t width, std::string& out)
{
    if (rest.size() < width + 1)
        return 0;
    const std::optional<std::uint32_t> value = hexNumber(rest.substr(1, width));
    if (!value)
        return 0;
    if (rest.front() == 'x') {
        out.push_back(static_cast<char>(*value));
    } else {
        if ((*value >= 0xD800 && *value <= 0xDFFF) || *value > 0x10FFFF)
            return 0;
        appendUtf8(out, *value);
    }
    return width + 1;
}

// Decodes the escape whose letters start `rest` (just past the backslash)
// inside a literal enclosed by `quote`. Yields how many bytes it took, or 0
// when these bytes are no escape of that literal.
std::size_t unescape(std::string_view rest, char quote, std::string& out)
{
    if (rest.empty())
        return 0;
    const char letter = rest.front();
    if (letter == quote) {
        out.push_back(quote);
        return 1;
    }
    for (const auto& [name, byte] : simpleEscapes) {
        if (letter == name) {
            out.push_back(byte);
            return 1;
        }
    }
    if (letter >= '0' && letter <= '7') {
        const std::string_view digits = rest.substr(0, 3);
        unsigned value = 0;
        for (char digit : digits) {
            if (digit < '0' || digit > '7')
                return 0;
            value = value * 8 + static_cast<unsigned>(digit - '0');
        }
        if (digits.size() != 3 || value > 0xFF)
            return 0;
        out.push_back(static_cast<char>(value));
        return 3;
    }
    constexpr std::array<std::pair<char, std::size_t>, 3> hexEscapes = {{
        {'x', 2}, {'u', 4}, {'U', 8},
    }};
    for (const auto& [name, width] : hexEscapes)
        if (letter == name)
            return unescapeHex(rest, width, out);
    return 0;
}

// Plain runs go over whole: only a backslash or a quote needs a look.
bool unquoteDouble(std::string_view content, std::string& out)
{
    const auto special = [](char c) { return c == '"' || c == '\\'; };
    for (;;) {
        const auto* const stop = std::find_if(content.begin(), content.end(), special);
        const auto plain = static_cast<std::size_t>(stop - content.begin());
        out.append(content.substr(0, plain));
        if (stop == content.end())
            return true;
        if (*stop == '"')
            return false;
        const std::size_t taken = unescape(content.substr(plain + 1), '"', out);
        if (taken == 0)
            return false;
        content.remove_prefix(plain + 1 + taken);
    }
}

bool unquoteBack(std::string_view content, std::string& out)
{
    if (content.find('`') != std::string_view::npos)
        return false;
    out.append(content);
    std::erase(out, '\r');
    return true;
}

bool unquoteSingle(std::string_view content, std::string& out)
{
    if (content.starts_with('\\'))
        return 1 + unescape(content.substr(1), '\'', out) == content.size();
    if (content.empty() || content.front() == '\'' || characterLength(content) != content.size())
        return false;
    out.append(content);
    return true;
}

// Decodes `value`, read as one quoted literal, into `out`; false when it is
// none. `out` is the caller's, so that its storage serves every block.
bool unquote(std::string_view value, std::string& out)
{
    out.clear();
    if (value.size() < 2 || value.front() != value.back())
        return false;
    const std::string_view content = value.substr(1, value.size() - 2);
    switch (value.front()) {
    case '"':
        return unquoteDouble(content, out);
    case '`':
        return unquoteBack(content, out);
    case '\'':
        return unquoteSingle(content, out);
    default:
        return false;
    }
}

// One device block of the list: the values that the judgement reads, and
// what it takes to refuse a key that stands twice: a bit for each key that
// adb writes, and the other keys themselves.
struct Block {
    std::string_view serial;
    std::string_view transportId;
    std::string_view connectionType;
    std::string_view state;
    std::uint32_t knownSeen = 0;
    std::vector<std::string_view> otherKeys;
};

struct KnownKey {
    std::string_view name;
    std::string_view Block::*field;  // null: not read, only kept from repeating
};

// The fields of adb's Device message, as its text form names them.
constexpr std::array<KnownKey, 10> knownKeys = {{
    {"serial", &Block::serial},
    {"state", &Block::state},
    {"bus_address", nullptr},
    {"product", nullptr},
    {"model", nullptr},
    {"device", nullptr},
    {"connection_type", &Block::connectionType},
    {"negotiated_speed", nullptr},
    {"max_speed", nullptr},
    {"transport_id", &Block::transportId},
}};

constexpr std::size_t noKnownKey = knownKeys.size();
static_assert(knownKeys.size() <= 32, "a bit each in Block::knownSeen");
static_assert(std::none_of(knownKeys.begin(), knownKeys.end(),
                           [](const KnownKey& key) {
                               return key.name.find(':') != std::string_view::npos;
                           }),
              "a known key holds no colon");

// The index of the known key of key line `line`, or noKnownKey. A known key
// holds no colon, so the separator right behind it is the line's first.
std::size_t knownKeyOf(std::string_view line)
{
    for (std::size_t i = 0; i < knownKeys.size(); ++i) {
        const std::string_view name = knownKeys[i].name;
        if (line.starts_with(name) && line.substr(name.size()).starts_with(keySeparator))
            return i;
    }
    return noKnownKey;
}

// Stores a key line; false when the line has no separator or repeats a
// known key of the block. A repeat among the other keys shows at the closer.
bool store(Block& block, std::string_view line)
{
    const std::size_t index = knownKeyOf(line);
    if (index == noKnownKey) {
        const std::size_t cut = line.find(keySeparator);
        if (cut == std::string_view::npos)
            return false;
        block.otherKeys.push_back(line.substr(0, cut));
        return true;
    }
    const std::uint32_t bit = std::uint32_t{1} << index;
    if ((block.knownSeen & bit) != 0)
        return false;
    block.knownSeen |= bit;
    const KnownKey& key = knownKeys[index];
    if (key.field != nullptr)
        block.*key.field = line.substr(key.name.size() + keySeparator.size());
    return true;
}

struct Reading {
    std::string_view serial;
    std::string_view transportId;
    bool open = false;
    Block block;
    std::string decodedSerial;
    int serialCount = 0;
    int matchCount = 0;
};

// Judges the open block at its closer; false when a key stood twice in it.
bool closeBlock(Reading& reading)
{
    Block& block = reading.block;
    // Any strict order brings repeats together; ordering by length first
    // keeps the byte comparisons to keys of equal length, which are few.
    const auto shorterFirst = [](std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    std::sort(block.otherKeys.begin(), block.otherKeys.end(), shorterFirst);
    if (std::adjacent_find(block.otherKeys.begin(), block.otherKeys.end()) != block.otherKeys.end())
        return false;
    if (unquote(block.serial, reading.decodedSerial) && reading.decodedSerial == reading.serial) {
        ++reading.serialCount;
        if (block.transportId == reading.transportId && block.connectionType == "USB" &&
            block.state == "DEVICE")
            ++reading.matchCount;
    }
    block.otherKeys.clear();
    block.knownSeen = 0;
    block.serial = block.transportId = block.connectionType = block.state = {};
    reading.open = false;
    return true;
}

// Acts on one trimmed line; false means the verdict is false.
bool readLine(Reading& reading, std::string_view line)
{
    if (line.empty())
        return true;
    if (line == blockOpener && !reading.open) {
        reading.open = true;
        return true;
    }
    // Outside a block only an opener may stand; inside, no second opener.
    if (!reading.open || line == blockOpener)
        return false;
    if (line == blockCloser)
        return closeBlock(reading);
    return store(reading.block, line);
}

}  // namespace

bool matchesUSB(std::string_view text, std::string_view serial, std::string_view transportId)
{
    Reading reading;
    reading.serial = serial;
    reading.transportId = transportId;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() > longestLine)
            return false;
        // A carriage return before the line feed is white space, so the
        // trimming takes it off with the rest.
        if (!readLine(reading, trim(line)))
            return false;
    }
    return !reading.open && reading.serialCount == 1 && reading.matchCount == 1;
}

// ---------------------------------------------------------------------------
// adb server query

namespace {
constexpr std::string_view replyOkay = "OKAY";
}  // namespace

std::optional<std::size_t> replyLength(std::string_view header)
{
    if (header.size() != replyHeaderSize || !header.starts_with(replyOkay))
        return std::nullopt;
    return hexNumber(header.substr(replyOkay.size()));
}

// A fuzz build of the judgement defines QUORV_ADB_NO_SERVER and supplies a
// recording usbSelected of its own.

#ifndef QUORV_ADB_NO_SERVER

namespace {

constexpr std::uint16_t serverPort = 5037;
constexpr std::string_view serverRequest = "001dhost:track-devices-proto-text";
constexpr auto connectTimeLimit = std::chrono::seconds(2);
constexpr auto exchangeTimeLimit = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// Owns the socket, so that every way out of the query closes it once.
class Connection {
public:
    Connection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~Connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits until the socket is ready for `events`; false once the deadline has
// passed. An interrupted wait resumes with the time that is left.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return false;
        pollfd ready{fd, events, 0};
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const int result = ::poll(&ready, 1, static_cast<int>(milliseconds));
        if (result > 0)
            return true;
        if (result < 0 && errno != EINTR)
            return false;
    }
}

bool retryable(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

bool connectServer(int fd)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(serverPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    // On a non-blocking socket an interrupted connect goes on by itself.
    if (errno != EINPROGRESS && errno != EINTR)
        return false;
    if (!waitFor(fd, POLLOUT, Clock::now() + connectTimeLimit))
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// MSG_NOSIGNAL: a server that has gone away must not kill the gate, and
// the signal dispositions that adb inherits stay as they were.
bool sendRequest(int fd, Clock::time_point deadline)
{
    for (;;) {
        if (!waitFor(fd, POLLOUT, deadline))
            return false;
        const ssize_t sent = ::send(fd, serverRequest.data(), serverRequest.size(), MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<std::size_t>(sent) == serverRequest.size();
        if (!retryable(errno))
            return false;
    }
}

// Reads exactly `size` bytes and not one more: nothing past the first
// message may be taken from the connection.
bool receiveExactly(int fd, char* buffer, std::size_t size, Clock::time_point deadline)
{
    std::size_t received = 0;
    while (received < size) {
        if (!waitFor(fd, POLLIN, deadline))
            return false;
        const ssize_t count = ::recv(fd, buffer + received, size - received, 0);
        if (count > 0)
            received += static_cast<std::size_t>(count);
        else if (count == 0 || !retryable(errno))
            return false;
    }
    return true;
}

}  // namespace

bool exchange(int fd, Clock::time_point deadline, std::string_view serial,
              std::string_view transportId)
{
    if (!sendRequest(fd, deadline))
        return false;
    std::array<char, replyHeaderSize> header{};
    if (!receiveExactly(fd, header.data(), header.size(), deadline))
        return false;
    const std::optional<std::size_t> length =
        replyLength(std::string_view(header.data(), header.size()));
    if (!length)
        return false;
    std::string payload(*length, '\0');
    if (!receiveExactly(fd, payload.data(), payload.size(), deadline))
        return false;
    return matchesUSB(payload, serial, transportId);
}

bool usbSelected(std::string_view serial, std::string_view transportId)
{
    const Connection connection;
    const int fd = connection.fd();
    if (fd < 0 || !connectServer(fd))
        return false;
    // One deadline for the whole exchange, set once and never renewed.
    return exchange(fd, Clock::now() + exchangeTimeLimit, serial, transportId);
}
#endif

// ---------------------------------------------------------------------------
// Entry, settings and dispatch

namespace {

constexpr std::string_view requestRejected = "request rejected";
constexpr std::string_view transportChanged = "transport changed";
constexpr std::string_view executeFailed = "could not execute ADB";

// The refusal of the step that the gate is in, given if memory runs out
// there: the judgement refuses the request, a confirmation that cannot be
// completed has not confirmed, and a handover that cannot be prepared fails.
std::string_view stepRefusal = requestRejected;

constexpr std::array<std::string_view, 4> adbServerArgs = {"-H", "127.0.0.1", "-P", "5037"};
constexpr std::array<std::string_view, 2> modes = {"view", "control"};
constexpr std::uint64_t highestTransportId = 9007199254740991;  // 2^53 - 1

Settings readSettings()
{
    Settings settings;
    settings.adbPath = environmentValue("QUORV_MIRROR_ADB");
    settings.serverPath = environmentValue("SCRCPY_SERVER_PATH");
    settings.serial = environmentValue("QUORV_MIRROR_SERIAL");
    settings.transportId = environmentValue("QUORV_MIRROR_TRANSPORT");
    settings.mode = environmentValue("QUORV_MIRROR_MODE");
    return settings;
}

bool isAbsolute(std::string_view path)
{
    return path.starts_with('/');
}

bool validSettings(const Settings& settings)
{
    return isAbsolute(settings.adbPath) && isAbsolute(settings.serverPath) &&
           matches(serialPattern, settings.serial) &&
           number(settings.transportId, 1, highestTransportId) &&
           std::find(modes.begin(), modes.end(), settings.mode) != modes.end();
}

// Hands adb a fresh copy of the server arguments, then the transport pin
// (none where `transportId` is empty), then `words`. From here on, running
// out of memory means that adb could not be executed.
int handOver(std::string_view adbPath, std::string_view transportId,
             std::span<const std::string> words)
{
    stepRefusal = executeFailed;
    std::vector<std::string> args(adbServerArgs.begin(), adbServerArgs.end());
    if (!transportId.empty()) {
        args.emplace_back("-t");
        args.emplace_back(transportId);
    }
    args.insert(args.end(), words.begin(), words.end());
    return runAdb(adbPath, args);
}

bool confirmed(const Settings& settings)
{
    stepRefusal = transportChanged;
    return usbSelected(settings.serial, settings.transportId);
}

int runSelected(const Settings& settings, std::span<const std::string> words)
{
    const std::optional<std::vector<std::string>> adbWords =
        selectedArgs(words, settings.serverPath, settings.mode);
    if (!adbWords)
        return reject(requestRejected);
    if (!confirmed(settings))
        return reject(transportChanged);
    return handOver(settings.adbPath, settings.transportId, *adbWords);
}

}  // namespace

// The first entry of the name decides, as it is the one adb will see.
std::string environmentValue(std::string_view name)
{
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (entryName(text) == name)
            return std::string(text.substr(name.size() + 1));
    }
    return {};
}

// Builds the line without the heap, as it also reports that memory ran out.
// A refusal is the gate's last act, so no signal that its write may raise
// (a reader gone from a pipe, a file-size limit) may end the gate instead;
// adb never inherits these dispositions, as it never runs after a refusal.
int reject(std::string_view message)
{
    constexpr std::string_view prefix = "quorv-adb: ";
    std::array<char, 64> line{};
    const std::size_t length = std::min(message.size(), line.size() - prefix.size() - 1);
    char* end = std::copy(prefix.begin(), prefix.end(), line.begin());
    end = std::copy_n(message.begin(), length, end);
    *end++ = '\n';
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
    const auto size = static_cast<std::size_t>(end - line.data());
    const ssize_t written = ::write(STDERR_FILENO, line.data(), size);
    static_cast<void>(written);
    return 1;
}

int runAdb(std::string_view adbPath, const std::vector<std::string>& args)
{
    AdbCommand command;
    command.path = adbPath;
    command.args.reserve(args.size() + 1);
    command.args.emplace_back(adbPath);
    command.args.insert(command.args.end(), args.begin(), args.end());
    execute(command);
    return reject(executeFailed);
}

int run(const std::vector<std::string>& request)
{
    const Settings settings = readSettings();
    if (!validSettings(settings))
        return reject(requestRejected);
    if (request.size() == 1 && request[0] == "start-server")
        return confirmed(settings) ? 0 : reject(transportChanged);
    if (request.size() == 2 && request[0] == "devices" && request[1] == "-l")
        return handOver(settings.adbPath, {}, request);
    if (request.size() >= 3 && request[0] == "-s" && request[1] == settings.serial)
        return runSelected(settings, std::span(request).subspan(2));
    return reject(requestRejected);
}

#ifndef QUORV_ADB_NO_ENTRY
namespace {

// Allocation never throws in the gate: where memory runs out, the gate
// refuses for the step it is in and ends, with nothing else written.
[[noreturn]] void outOfMemory()
{
    ::_exit(reject(stepRefusal));
}

}  // namespace

int main(int argc, char** argv)
{
    std::set_new_handler(outOfMemory);
    // A process started without even a program name brings no request.
    std::vector<std::string> request;
    if (argc > 1)
        request.assign(argv + 1, argv + argc);
    return run(request);
}
#endif
