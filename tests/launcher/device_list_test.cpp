// SPDX-License-Identifier: Apache-2.0
#include "device_list.h"

#include "facts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using mirror::Device;
using mirror::Verdict;

// Ends with a line feed, so text appended to it starts a line of its own.
const std::string header = "List of devices attached\n";

// The quotes keep a model that is present but empty apart from one that is absent: "model:" with
// nothing after it gives '' and no model field gives (none).
std::string str(const std::optional<std::string>& text)
{
    return text ? "'" + *text + "'" : "(none)";
}

// Turns devices into one line of text, so that a failed comparison prints both sides in readable
// form. The device named one below becomes [0123456789abcdef|device|'MyModel'|usb|1]. The note on
// 3.3 is added only where sameIn33 is false, and no devices give empty text.
std::string describe(const std::vector<Device>& devices)
{
    std::string text;
    for (const Device& d : devices) {
        text += "[" + d.serial + "|" + d.state + "|" + str(d.model) + "|" + (d.usb ? "usb" : "-") +
                "|" + d.transportId + (d.sameIn33 ? "" : "|3.3 reads otherwise") + "]";
    }
    return text;
}

// Here the listing is the complete text, header included, because some rows leave the header out,
// change it or put lines before it. The devices are expected in the order of their lines.
struct Listed {
    const char* name;
    std::string listing;
    std::vector<Device> devices;
};

// The first ten rows are the cases of scrcpy's own parser tests for
// `adb devices -l` (app/tests/test_adb_parser.c of 3.3.4, and the two that
// 4.1 adds), with what that parser reads; usb and the transport id are the
// launcher's own reading of the fields.
TEST(DeviceList, ReadsTheListingAsScrcpyDoes)
{
    // Has no line end of its own: the rows add a line feed, a carriage return with a line feed, or
    // nothing, and expect the same device from each.
    const std::string usbOne = "0123456789abcdef\tdevice usb:2-1 product:MyProduct model:MyModel "
                               "device:MyDevice transport_id:1";
    // The last field is spelled "trandport_id", which is not the field the launcher reads, so the
    // device expected from this line has an empty transport id. Correcting the spelling would
    // change what wifiDevice must hold.
    const std::string wifi = "192.168.1.1:5555\tdevice product:MyWifiProduct model:MyWifiModel "
                             "device:MyWifiDevice trandport_id:2";
    // The values stand for serial, state, model, usb, transport id and, where a sixth is given,
    // sameIn33. The rows below give the sixth only where it is false, that is, where a 3.3 client
    // reads the line otherwise.
    const Device one{"0123456789abcdef", "device", "MyModel", true, "1"};
    const Device wifiDevice{"192.168.1.1:5555", "device", "MyWifiModel", false, ""};
    // The last known state word splits a line: in "abc offline xyz device usb:1" the serial is
    // "abc offline xyz" and the state "device". With no known state word the first two words
    // serve, so "R5CT1234ABC unknown" is a device in state "unknown", while "corrupted_garbage" is
    // none. Fields count only after the state, and usb needs a field that starts with "usb:", so
    // the bare path "3-1" leaves it false. The reason that adb puts in parentheses after "no
    // permissions" is not part of the state.
    const Listed rows[] = {
        {"scrcpy adb_devices", header + usbOne + "\n" + wifi + "\n", {one, wifiDevice}},
        {"scrcpy adb_devices_cr",
         "List of devices attached\r\n" + usbOne + "\r\n" + wifi + "\r\n",
         {one, wifiDevice}},
        {"scrcpy adb_devices_daemon_start",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n" +
             header + usbOne + "\n",
         {one}},
        {"scrcpy adb_devices_daemon_start_mixed",
         header + "adb server version (41) doesn't match this client (39); killing...\n"
                  "* daemon started successfully *\n"
                  "0123456789abcdef\tunauthorized usb:1-1\n"
                  "87654321\tdevice usb:2-1 product:MyProduct model:MyModel device:MyDevice\n",
         {{"0123456789abcdef", "unauthorized", std::nullopt, true, ""},
          {"87654321", "device", "MyModel", true, ""}}},
        {"scrcpy adb_devices_without_eol", header + usbOne, {one}},
        {"scrcpy adb_devices_without_header", usbOne + "\n", {}},
        {"scrcpy adb_devices_corrupted", header + "corrupted_garbage\n", {}},
        {"scrcpy adb_devices_spaces",
         header + "0123456789abcdef       unauthorized usb:1-4 transport_id:3\n",
         {{"0123456789abcdef", "unauthorized", std::nullopt, true, "3"}}},
        {"scrcpy 4.1 adb_devices_serial_with_spaces",
         header + "adb-0123456789AB-CDdefg (2)._adb-tls-connect._tcp device "
                  "product:blazer model:Pixel_10_Pro device:blazer transport_id:3\n",
         {{"adb-0123456789AB-CDdefg (2)._adb-tls-connect._tcp", "device", "Pixel_10_Pro", false,
           "3", false}}},
        {"scrcpy 4.1 adb_devices_with_devpath_without_colon",
         header + "12345678               device 3-1 product:manet model:23117RK66C "
                  "device:manet transport_id:2\n",
         {{"12345678", "device", "23117RK66C", false, "2"}}},

        {"no permissions, as adb words it",
         header + "R5CT1234ABC            no permissions (missing udev rules? user is in the "
                  "plugdev group); see [http://developer.android.com/tools/device.html] "
                  "usb:1-4 transport_id:7\n",
         {{"R5CT1234ABC", "no permissions", std::nullopt, true, "7"}}},
        {"a state scrcpy does not name, read by the first two words",
         header + "R5CT1234ABC unknown usb:1-4 transport_id:7\n",
         {{"R5CT1234ABC", "unknown", std::nullopt, true, "7"}}},
        {"no state word and a blank first is no device", header + " R5CT1234ABC unknown\n", {}},
        {"a state word with nothing before it is no device", header + "device usb:1-1\n", {}},
        {"blanks only", header + " \t \n", {}},
        {"a serial that is a state word",
         header + "device device usb:1 transport_id:4\n",
         {{"device", "device", std::nullopt, true, "4"}}},
        {"the last state word decides",
         header + "abc offline xyz device usb:1 transport_id:2\n",
         {{"abc offline xyz", "device", std::nullopt, true, "2", false}}},
        {"a leading blank stays in the serial",
         header + " abc device usb:1 transport_id:2\n",
         {{" abc", "device", std::nullopt, true, "2", false}}},
        {"tabs between the fields",
         header + "abc\tdevice\tusb:1-1\tmodel:M\ttransport_id:5\n",
         {{"abc", "device", "M", true, "5", false}}},
        {"the first model, the last transport_id",
         header + "abc device model:A model:B transport_id:1 transport_id:2\n",
         {{"abc", "device", "A", false, "2"}}},
        {"an empty transport_id and model",
         header + "abc device model: usb:1 transport_id:\n",
         {{"abc", "device", "", true, ""}}},
        {"a model: field before the state belongs to the serial",
         header + "model:x device usb:1\n",
         {{"model:x", "device", std::nullopt, true, ""}}},
        {"read on after a blank line",
         header + "a device usb:1\n\nb device usb:2\n",
         {{"a", "device", std::nullopt, true, ""}, {"b", "device", std::nullopt, true, ""}}},
        {"nothing after a zero byte",
         header + "a device usb:1\n" + std::string(1, '\0') + "b device usb:2\n",
         {{"a", "device", std::nullopt, true, ""}}},
        {"device lines before the header are skipped",
         "a device usb:1\n" + header + "b device usb:2\n",
         {{"b", "device", std::nullopt, true, ""}}},
        {"the header is a line's start",
         "List of devices attached: 1\nb device usb:2\n",
         {{"b", "device", std::nullopt, true, ""}}},
        {"every carriage return at a line's end goes, a lone one stays",
         header + "a\rb device usb:1 transport_id:3\r\r\n",
         {{"a\rb", "device", std::nullopt, true, "3"}}},
        {"bytes that are not UTF-8",
         header + "\xff\xfe device usb:\x80 transport_id:\xc3\n",
         {{"\xff\xfe", "device", std::nullopt, true, "\xc3"}}},
        {"a server note is no device",
         header + "*abc device usb:1\nadb serverX device usb:1\n",
         {}},
        // scrcpy 3.3 cuts the state at the first blank alone: a tab after
        // it makes the fields part of the state.
        {"a tab after the state",
         header + "abc device\tusb:1-1 transport_id:5\nxyz\tdevice usb:1 transport_id:6\n",
         {{"abc", "device", std::nullopt, true, "5", false},
          {"xyz", "device", std::nullopt, true, "6"}}},
        {"the empty listing", "", {}},
        {"the header alone", header, {}},
    };
    for (const Listed& row : rows) {
        // An empty list of devices is described as empty text, so the rows that expect none also
        // fail when a stray device is read.
        EXPECT_EQ(describe(mirror::devices(row.listing)), describe(row.devices)) << row.name;
    }
}

// The header is a line's start, and the lines before it are skipped, as
// scrcpy skips them; nothing after a zero byte counts.
TEST(DeviceList, KnowsTheHeader)
{
    EXPECT_TRUE(mirror::isListing(header));
    // A header that ends the text without a line end still counts.
    EXPECT_TRUE(mirror::isListing("List of devices attached"));
    EXPECT_TRUE(mirror::isListing("List of devices attached\r\n"));
    // The daemon's start messages may come before the header, as they do when the adb command has
    // to start its server first.
    EXPECT_TRUE(mirror::isListing("* daemon not running; starting now at tcp:5037\n"
                                  "* daemon started successfully\n" +
                                  header));
    EXPECT_TRUE(mirror::isListing("\n\n" + header));
    // The same words in the middle of a line are not a header. Here the daemon message has no line
    // end, so the header does not begin a line.
    EXPECT_FALSE(mirror::isListing("* daemon started successfully " + header));
    // The zero byte is built as a one-character string, because a literal appended with + ends at
    // its first zero byte and would add nothing. The header after it lies beyond the end of what
    // is read.
    EXPECT_FALSE(mirror::isListing("x\n" + std::string(1, '\0') + header));
    // The header is compared with regard to case, and the next check shows that its opening words
    // alone are not enough.
    EXPECT_FALSE(mirror::isListing("list of devices attached\n"));
    EXPECT_FALSE(mirror::isListing("List of devices"));
    EXPECT_FALSE(mirror::isListing(""));
}

// A serial that scrcpy is given takes the same serial, and an IP:PORT whose
// address it is; a serial with a ':' takes only itself.
TEST(DeviceList, TakesASerialAsScrcpyDoes)
{
    EXPECT_TRUE(mirror::takes("R5CT1234ABC", "R5CT1234ABC"));
    EXPECT_FALSE(mirror::takes("R5CT1234ABC", "R5CT1234AB"));
    EXPECT_TRUE(mirror::takes("10.0.0.7", "10.0.0.7:5555"));
    // The ':' decides, not a port after it: an empty port is taken as well.
    EXPECT_TRUE(mirror::takes("10.0.0.7", "10.0.0.7:"));
    EXPECT_FALSE(mirror::takes("10.0.0.7", "10.0.0.70:5555"));
    EXPECT_FALSE(mirror::takes("10.0.0", "10.0.0.7:5555"));
    EXPECT_TRUE(mirror::takes("10.0.0.7:5555", "10.0.0.7:5555"));
    EXPECT_FALSE(mirror::takes("10.0.0.7:5555", "10.0.0.7"));
    // The serial asked for has a ':' itself, so it must match as a whole, although the listed one
    // continues with ":1" just as an address continues with its port.
    EXPECT_FALSE(mirror::takes("10.0.0.7:5555", "10.0.0.7:5555:1"));
    // The part before the first ':' is what is compared, and it need not look like an IP address.
    EXPECT_TRUE(mirror::takes("a", "a:b:c"));
}

// Builds one listing line for a USB device, with its line feed, so that calls can be joined into a
// body. The state goes in as it is and may be several words, such as "no permissions (missing udev
// rules?);". The line has both a usb: field and a transport_id, so the rows about a device that
// lacks one of them spell out their line by hand.
std::string usbLine(const std::string& serial, const std::string& state = "device",
                    const std::string& transport = "7")
{
    return serial + "            " + state +
           " usb:1-4 product:panther model:Pixel_7 device:panther transport_id:" + transport + "\n";
}

using mirror::test::tcpLine;

// One listing and the outcome expected of both steps, the choice by pick and the text by refusal.
// Unlike in Listed, the header is not part of the row; the loop puts it in front of the body.
struct Judged {
    const char* name;
    std::string body;    // the lines after the header
    std::string wanted;  // the serial asked for, or empty
    Verdict verdict;
    // The serial chosen or asked for. It is empty for the verdicts none and several, where no
    // single device is meant.
    std::string serial;
    // Empty where no single listed device was settled on, that is for none, several, twice and
    // missing, and for a device whose line has no transport_id.
    std::string transport;
    // The state of the device where one was settled on. Otherwise it names the devices that
    // explain the verdict, and it is empty when nothing is listed.
    std::string note;
    // The complete message for the user, empty for the verdict ok.
    std::string refusal;
};

// First pick reduces a listing and a wanted serial to a verdict with its details, then refusal
// words that result. Both are checked for each row, so a wrong choice can be told from a wrong
// text.
TEST(DeviceList, PicksTheDeviceAndSaysWhyNot)
{
    // The expected texts spell this serial out, so a change here must be made in them too.
    const std::string R = "R5CT1234ABC";
    // With no serial asked for, USB devices in state device are counted by serial. One is chosen
    // even beside an unauthorized device or one on the network, and two make the verdict several.
    // With none, a device that is listed alone is judged as if it had been named, which gives the
    // more exact advice, as for one that is offline; with more than one listed the verdict is
    // none. A serial listed twice is twice and not several, since naming it with --serial would
    // not tell the two apart.
    const Judged rows[] = {
        {"the named device", tcpLine + usbLine("OTHER0000") + usbLine(R), R, Verdict::ok, R, "7",
         "device", ""},
        {"the one USB device",
         tcpLine + usbLine("OTHER0000", "unauthorized") + usbLine(R, "device", "12"), "",
         Verdict::ok, R, "12", "device", ""},
        {"serials as bytes: 0100 beside 100", usbLine("0100") + usbLine("100", "unauthorized"), "",
         Verdict::ok, "0100", "7", "device", ""},
        {"serials as bytes: 100 asked, 0100 listed", usbLine("0100"), "100", Verdict::missing,
         "100", "", "0100 (device, usb)",
         "device 100 is not listed by adb (listed: 0100 (device, usb)): check the serial given "
         "with --serial, and that the device is plugged in"},
        {"nothing listed", "", "", Verdict::none, "", "", "",
         "adb lists no device: plug the device in by USB and turn on USB debugging in its "
         "developer options"},
        {"corrupted_garbage is no device", "corrupted_garbage\n", "", Verdict::none, "", "", "",
         "adb lists no device: plug the device in by USB and turn on USB debugging in its "
         "developer options"},
        {"no USB device in state device", usbLine(R, "unauthorized") + tcpLine, "", Verdict::none,
         "", "", "R5CT1234ABC (unauthorized, usb), 192.168.1.20:5555 (device)",
         "no USB device in state device (listed: R5CT1234ABC (unauthorized, usb), "
         "192.168.1.20:5555 (device)): plug one in by USB and accept its debugging prompt, or "
         "choose one with --serial SERIAL"},
        {"several", usbLine("OTHER0000") + tcpLine + usbLine(R), "", Verdict::several, "", "",
         "OTHER0000, R5CT1234ABC",
         "several USB devices are listed (OTHER0000, R5CT1234ABC): choose one with --serial "
         "SERIAL"},
        {"one serial twice is not several", usbLine(R) + usbLine(R, "device", "8"), "",
         Verdict::twice, R, "", "R5CT1234ABC (device, usb), R5CT1234ABC (device, usb)",
         "device R5CT1234ABC is listed more than once: unplug the other device with the same "
         "serial, or stop it being listed"},
        {"twice, named", usbLine(R) + usbLine(R, "offline"), R, Verdict::twice, R, "",
         "R5CT1234ABC (device, usb), R5CT1234ABC (offline, usb)",
         "device R5CT1234ABC is listed more than once: unplug the other device with the same "
         "serial, or stop it being listed"},
        {"missing", usbLine(R), "ABSENT000", Verdict::missing, "ABSENT000", "",
         "R5CT1234ABC (device, usb)",
         "device ABSENT000 is not listed by adb (listed: R5CT1234ABC (device, usb)): check the "
         "serial given with --serial, and that the device is plugged in"},
        // A serial is the whole word, whichever of two is the other's prefix.
        {"a prefix of the listed serial", usbLine(R), "R5CT", Verdict::missing, "R5CT", "",
         "R5CT1234ABC (device, usb)",
         "device R5CT is not listed by adb (listed: R5CT1234ABC (device, usb)): check the serial "
         "given with --serial, and that the device is plugged in"},
        {"the listed serial a prefix of the one asked", usbLine("R5CT"), R, Verdict::missing, R, "",
         "R5CT (device, usb)",
         "device R5CT1234ABC is not listed by adb (listed: R5CT (device, usb)): check the serial "
         "given with --serial, and that the device is plugged in"},
        {"the one asked beside longer and shorter serials",
         usbLine(R + "0", "device", "8") + usbLine("R5CT", "device", "9") + usbLine(R), R,
         Verdict::ok, R, "7", "device", ""},
        {"missing, nothing listed", "corrupted_garbage\n", R, Verdict::missing, R, "", "",
         "device R5CT1234ABC is not listed by adb (listed: nothing): check the serial given with "
         "--serial, and that the device is plugged in"},
        {"unauthorized", usbLine(R, "unauthorized"), R, Verdict::unauthorized, R, "7",
         "unauthorized",
         "device R5CT1234ABC is unauthorized: accept the USB debugging prompt on the device, "
         "then run quorv-mirror again"},
        {"alone, judged as if named", usbLine(R, "offline"), "", Verdict::state, R, "7", "offline",
         "device R5CT1234ABC is in state 'offline', not device: reconnect it (unplug it and plug "
         "it in again) and wait until adb lists it as device"},
        {"no permissions",
         usbLine(R, "no permissions (user in plugdev group; are your udev rules wrong?);"), R,
         Verdict::state, R, "7", "no permissions",
         "device R5CT1234ABC is in state 'no permissions': this user may not open it; add a udev "
         "rule for it (or join the plugdev group), then plug it in again"},
        {"no permissions, alone", usbLine(R, "no permissions (missing udev rules?);"), "",
         Verdict::state, R, "7", "no permissions",
         "device R5CT1234ABC is in state 'no permissions': this user may not open it; add a udev "
         "rule for it (or join the plugdev group), then plug it in again"},
        {"not by USB", "192.168.1.20:5555      device transport_id:4\n", "192.168.1.20:5555",
         Verdict::notusb, "192.168.1.20:5555", "4", "device",
         "device 192.168.1.20:5555 is not attached by USB (no usb: field): the gate admits only a "
         "USB device; plug it in by USB"},
        {"no transport_id", "R5CT1234ABC  device usb:1-4 product:p model:M device:d\n", R,
         Verdict::notransport, R, "", "device",
         "adb lists device R5CT1234ABC without a transport_id: name the adb of Android SDK "
         "Platform-Tools with --adb PATH"},
        {"a serial with blanks, alone",
         "adb-0123456789AB-CDdefg (2)._adb-tls-connect._tcp device transport_id:3\n", "",
         Verdict::notusb, "adb-0123456789AB-CDdefg (2)._adb-tls-connect._tcp", "3", "device",
         "device adb-0123456789AB-CDdefg (2)._adb-tls-connect._tcp is not attached by USB (no "
         "usb: field): the gate admits only a USB device; plug it in by USB"},
        // scrcpy takes an IP:PORT for the address it is given, and refuses a
        // serial that names two devices.
        {"a USB serial 10.0.0.7 beside 10.0.0.7:5555",
         usbLine("10.0.0.7") + "10.0.0.7:5555 device product:p model:M transport_id:9\n",
         "10.0.0.7", Verdict::twice, "10.0.0.7", "",
         "10.0.0.7 (device, usb), 10.0.0.7:5555 (device)",
         "device 10.0.0.7 is listed more than once to scrcpy, which takes 10.0.0.7:5555 for it "
         "too and refuses a serial that names several devices (\"Multiple ADB devices with "
         "serial 10.0.0.7\"): disconnect 10.0.0.7:5555 (adb disconnect 10.0.0.7:5555), then "
         "run quorv-mirror again"},
        {"the one USB device 10.0.0.7, beside 10.0.0.7:5555",
         "10.0.0.7:5555 device product:p model:M transport_id:9\n" + usbLine("10.0.0.7"), "",
         Verdict::twice, "10.0.0.7", "", "10.0.0.7:5555 (device), 10.0.0.7 (device, usb)",
         "device 10.0.0.7 is listed more than once to scrcpy, which takes 10.0.0.7:5555 for it "
         "too and refuses a serial that names several devices (\"Multiple ADB devices with "
         "serial 10.0.0.7\"): disconnect 10.0.0.7:5555 (adb disconnect 10.0.0.7:5555), then "
         "run quorv-mirror again"},
        {"10.0.0.7 beside 10.0.0.70:5555",
         usbLine("10.0.0.7") + "10.0.0.70:5555 device product:p transport_id:9\n", "10.0.0.7",
         Verdict::ok, "10.0.0.7", "7", "device", ""},
        {"a tab after the state", "R5CT1234ABC device\tusb:1-4 transport_id:3\n", R,
         Verdict::misread, R, "3", "device",
         "adb lists device R5CT1234ABC in a line that a scrcpy client of 3.3's code reads "
         "otherwise (a tab after the state?) and refuses (\"Device could not be connected\"): "
         "name the adb of Android SDK Platform-Tools with --adb PATH"},
        {"a tab after the state, alone", "R5CT1234ABC device\tusb:1-4 transport_id:3\n", "",
         Verdict::misread, R, "3", "device",
         "adb lists device R5CT1234ABC in a line that a scrcpy client of 3.3's code reads "
         "otherwise (a tab after the state?) and refuses (\"Device could not be connected\"): "
         "name the adb of Android SDK Platform-Tools with --adb PATH"},
        {"a tab before the state", "R5CT1234ABC\tdevice usb:1-4 transport_id:3\n", R,
         Verdict::ok, R, "3", "device", ""},
        {"a control character in a serial and a state",
         "R5CT\x1b[2J  device usb:1 transport_id:1\nX\x07Y \x7fstate usb:1\n", "ABSENT000",
         Verdict::missing, "ABSENT000", "",
         "(with a control character) (device, usb), (with a control character) ((with a control "
         "character), usb)",
         "device ABSENT000 is not listed by adb (listed: (with a control character) (device, "
         "usb), (with a control character) ((with a control character), usb)): check the serial "
         "given with --serial, and that the device is plugged in"},
        {"a state with a control character", "R5CT1234ABC caf\xc3\xa9 usb:1 transport_id:1\n", R,
         Verdict::state, R, "1", "(with a control character)",
         "device R5CT1234ABC is in state (with a control character), not device: reconnect it "
         "(unplug it and plug it in again) and wait until adb lists it as device"},
    };
    for (const Judged& row : rows) {
        // The wanted serial is empty in the rows that leave the choice to pick.
        const mirror::Pick got = mirror::pick(header + row.body, row.wanted);
        EXPECT_EQ(got.verdict, row.verdict) << row.name;
        EXPECT_EQ(got.serial, row.serial) << row.name;
        EXPECT_EQ(got.transportId, row.transport) << row.name;
        EXPECT_EQ(got.note, row.note) << row.name;
        // The second argument is the program name that the advice repeats, as in "then run
        // quorv-mirror again", so it must agree with the expected texts.
        EXPECT_EQ(mirror::refusal(got, "quorv-mirror"), row.refusal) << row.name;
    }
}

// Every refusal is one line of printable ASCII, whatever the listing holds.
TEST(DeviceList, RefusesInOneLineWhateverTheSize)
{
    // 131072 characters, each of them allowed in a serial. The limit of 128 is applied when the
    // command line is read and not by pick, so the verdict for this serial, when named, is ok.
    const std::string big(128 * 1024, 'S');
    std::string many;
    // The serials D0 to D2999 all differ, so the verdict cannot be twice, and all are offline, so
    // no device can be chosen. As more than one is listed, the verdict is none, with a very long
    // list to put into one line.
    for (int i = 0; i < 3000; ++i) {
        many += usbLine("D" + std::to_string(i), "offline");
    }
    // Every byte but zero, which ends what scrcpy reads.
    std::string bytes;
    // The remainder is 0 to 254 and the added 1 makes it 1 to 255, so zero cannot occur: i = 0
    // gives 8, i = 1 gives 139 and i = 2 gives 15. As 131 and 255 have no common factor, each run
    // of 255 steps yields all 255 values once. A line feed is among them, so the text falls into
    // many lines.
    for (int i = 0; i < 128 * 1024; ++i) {
        bytes += static_cast<char>((i * 131 + 7) % 255 + 1);
    }
    // Only the verdict is given, as the notes and messages for such sizes would be too long to
    // spell out. In the last row the line end after the bytes closes their final line, so that the
    // device begins a line of its own and is found.
    const struct {
        const char* name;
        std::string body;
        std::string wanted;
        Verdict verdict;
    } rows[] = {
        {"a serial of 128 KiB, named", usbLine(big), big, Verdict::ok},
        {"a serial of 128 KiB, alone", usbLine(big, "offline"), "", Verdict::state},
        {"3000 devices, the last named", many + usbLine("WANTED"), "WANTED", Verdict::ok},
        {"3000 devices offline", many, "", Verdict::none},
        {"128 KiB of every byte", bytes, "R5CT1234ABC", Verdict::missing},
        {"128 KiB of every byte, line feeds as CRLF", bytes + "\r\n" + usbLine("R5CT1234ABC"),
         "R5CT1234ABC", Verdict::ok},
    };
    for (const auto& row : rows) {
        const mirror::Pick got = mirror::pick(header + row.body, row.wanted);
        EXPECT_EQ(got.verdict, row.verdict) << row.name;
        // The line is empty for the verdict ok, so the loop below has work only in the rows that
        // are refused.
        const std::string line = mirror::refusal(got, "quorv-mirror");
        for (const char c : line) {
            // The range leaves out the line feed, which is what makes the message a single line,
            // and it leaves out bytes above 0x7e whether char is signed or not: as signed values
            // those from 0x80 are negative and fail the lower bound. ASSERT ends the test at the
            // first wrong character; an EXPECT could report a failure for each of many thousand.
            ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << row.name;
        }
    }
}

}  // namespace
