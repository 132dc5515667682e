// SPDX-License-Identifier: Apache-2.0
#include "harness.h"
#include "main.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

const std::string list = deviceBlock({});

bool confirmed()
{
    return usbSelected(testSerial, testTransport);
}

// A list padded with blank lines to `size` bytes.
std::string listOfSize(std::size_t size)
{
    return list + std::string(size - list.size(), '\n');
}

struct ExchangeCase {
    const char* name;
    std::vector<ServerStep> script;
    bool confirmed;
};

TEST(UsbSelected, JudgesTheServersFirstMessage)
{
    REQUIRE_SERVER_PORT();
    const std::string okay = reply(list);
    const ExchangeCase cases[] = {
        {"the device listed", answering(list), true},
        {"another device listed", answering(deviceBlock({.serial = "\"other\""})), false},
        {"the header in pieces",
         {receive(33), send("OK"), pause(30), send("AY00"), pause(30), send(okay.substr(6, 2)),
          pause(30), send(okay.substr(8))},
         true},
        {"the payload in pieces",
         {receive(33), send(okay.substr(0, 20)), pause(30), send(okay.substr(20))},
         true},
        {"closing right after the message", {receive(33), send(okay), closeNow()}, true},
        {"a second message after the first",
         {receive(33), send(okay), send(reply(deviceBlock({.state = "OFFLINE"})))},
         true},
        {"garbage after the payload", {receive(33), send(okay + "\xff\xff garbage")}, true},
        {"the status in lower case", {receive(33), send("okay" + okay.substr(4))}, false},
        {"a failure status", {receive(33), send("FAIL0004oops")}, false},
        {"closing inside the header", {receive(33), send("OKAY00"), closeNow()}, false},
        {"closing inside the payload", {receive(33), send(okay.substr(0, 40)), closeNow()}, false},
        {"a length of zero", answering(""), false},
        {"a length in upper case", {receive(33), send("OKAY01AB" + listOfSize(0x1ab))}, true},
        {"a length of mixed case", {receive(33), send("OKAY01aB" + listOfSize(0x1ab))}, true},
        {"a length with a plus sign", {receive(33), send("OKAY+1ab" + listOfSize(0x1ab))}, false},
        {"a length with a blank", {receive(33), send("OKAY 1ab" + listOfSize(0x1ab))}, false},
        {"a length with an x", {receive(33), send("OKAY0x1ab" + listOfSize(0x1ab))}, false},
        {"a length with an underscore", {receive(33), send("OKAY1_ab" + listOfSize(0x1ab))}, false},
        {"a length longer than what comes",
         {receive(33), send("OKAYffff" + list), closeNow()},
         false},
        {"a length of ffff, all sent", {receive(33), send("OKAYffff" + listOfSize(0xffff))}, true},
        {"a reset", {receive(33), send("OKA"), resetNow()}, false},
        {"closing before reading the request", {closeNow()}, false},
    };
    for (const ExchangeCase& c : cases) {
        StandInServer server(c.script);
        ASSERT_TRUE(server.listening()) << c.name;
        EXPECT_EQ(confirmed(), c.confirmed) << c.name;
        if (c.script[0].kind == ServerStep::Receive) {
            EXPECT_EQ(server.finish(), serverRequest) << c.name;
        }
        EXPECT_EQ(server.connections(), 1) << c.name;
    }
}

// How the server behaves, what the gate concludes, and when: the two time
// limits bound the query from above as well as from below. Each row is a
// test of its own, so that the rows that wait out a limit run side by side.
struct TimedCase {
    const char* name;
    enum { NoServer, FullQueue, Scripted } server;
    std::vector<ServerStep> script;
    bool confirmed;
    double fewestSeconds;
    double mostSeconds;
};

void PrintTo(const TimedCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::string okay = reply(list);

// The header dripping in, each byte well within two seconds of the last: a
// deadline renewed for each read would wait for all of it.
std::vector<ServerStep> drippingHeader()
{
    std::vector<ServerStep> script = {receive(33)};
    for (char byte : std::string("OKAY0000"))
        script.insert(script.end(), {pause(350), send(std::string(1, byte))});
    return script;
}

const TimedCase timedCases[] = {
    {"answered_at_once", TimedCase::Scripted, {send(okay)}, true, 0, 1.0},
    {"no_server", TimedCase::NoServer, {}, false, 0, 1.0},
    {"never_answering", TimedCase::Scripted, {}, false, 1.8, 2.7},
    {"header_dripping_past_the_deadline", TimedCase::Scripted, drippingHeader(), false, 1.8, 2.7},
    // A payload given a deadline of its own after the header would be waited
    // for until 3.2 s, and confirm.
    {"payload_past_the_deadline",
     TimedCase::Scripted,
     {receive(33), pause(1200), send(okay.substr(0, 8)), pause(1200), send(okay.substr(8))},
     false,
     1.8,
     2.7},
    {"payload_late_but_in_time",
     TimedCase::Scripted,
     {receive(33), pause(1200), send(okay.substr(0, 8)), pause(300), send(okay.substr(8))},
     true,
     1.4,
     2.0},
    {"connection_never_established", TimedCase::FullQueue, {}, false, 1.8, 2.7},
};

class UsbSelectedTimes : public testing::TestWithParam<TimedCase> {};

TEST_P(UsbSelectedTimes, KeepToTheTwoTimeLimits)
{
    REQUIRE_SERVER_PORT();
    const TimedCase& c = GetParam();
    std::optional<StandInServer> server;
    std::optional<FullListener> fullQueue;
    if (c.server == TimedCase::Scripted) {
        server.emplace(c.script);
        ASSERT_TRUE(server->listening());
    } else if (c.server == TimedCase::FullQueue) {
        fullQueue.emplace();
        if (!fullQueue->ready())
            GTEST_SKIP() << "could not fill the accept queue of a listener";
    }
    const auto start = Clock::now();
    EXPECT_EQ(confirmed(), c.confirmed);
    const double seconds = secondsSince(start);
    EXPECT_GE(seconds, c.fewestSeconds);
    EXPECT_LT(seconds, c.mostSeconds);
    if (server) {
        EXPECT_EQ(server->finish(), serverRequest);
    }
}

INSTANTIATE_TEST_SUITE_P(Exchange, UsbSelectedTimes, testing::ValuesIn(timedCases));

}  // namespace
