// SPDX-License-Identifier: Apache-2.0
// scrcpy's features that ask adb for more than the six requests of a run,
// each with the words that scrcpy 3.3.4 sends for it (app/src/adb/adb.c,
// app/src/server.c, app/src/file_pusher.c), run through the built gate in
// both modes. These are the rows of the guarantee table in docs/security.md:
// every one must end in one refusal line and status 1, with adb not run,
// where the request of the run that it differs from is handed over.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Words = std::vector<std::string>;

const std::array<std::string, 2> modes = {"view", "control"};

Words selected(const Words& words)
{
    return join({"-s", testSerial}, words);
}

// The server parameters in the order that scrcpy writes them
// (execute_server() in app/src/server.c).
constexpr std::string_view parameterOrder[] = {
    "scid",
    "log_level",
    "video",
    "video_bit_rate",
    "audio",
    "audio_bit_rate",
    "video_codec",
    "audio_codec",
    "video_source",
    "audio_source",
    "audio_dup",
    "max_size",
    "max_fps",
    "angle",
    "capture_orientation",
    "tunnel_forward",
    "crop",
    "control",
    "display_id",
    "camera_id",
    "camera_size",
    "camera_facing",
    "camera_ar",
    "camera_fps",
    "camera_high_speed",
    "show_touches",
    "stay_awake",
    "screen_off_timeout",
    "video_codec_options",
    "audio_codec_options",
    "video_encoder",
    "audio_encoder",
    "power_off_on_close",
    "clipboard_autosync",
    "downsize_on_error",
    "cleanup",
    "power_on",
    "new_display",
    "display_ime_policy",
    "vd_destroy_content",
    "vd_system_decorations",
    "list_encoders",
    "list_displays",
    "list_cameras",
    "list_camera_sizes",
    "list_apps",
};

std::ptrdiff_t rank(std::string_view word)
{
    const std::string_view key = word.substr(0, word.find('='));
    return std::find(std::begin(parameterOrder), std::end(parameterOrder), key) -
           std::begin(parameterOrder);
}

// A launch option of scrcpy, or an option left out, and what it does to the
// launch that the launcher's options make in a mode.
struct LaunchChange {
    const char* feature;
    Words added;
    Words dropped = {};
    std::string version = admittedRelease;
    const char* onlyMode = nullptr;  // a change that only differs in this mode
};

Words launch(const std::string& mode, const LaunchChange& change)
{
    Words options = launchOptions(mode);
    for (const std::string& word : change.dropped)
        std::erase(options, word);
    options.insert(options.end(), change.added.begin(), change.added.end());
    std::stable_sort(options.begin(), options.end(),
                     [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    Words prefix = launchPrefix;
    prefix[5] = change.version;
    return selected(join(prefix, options));
}

const LaunchChange launchChanges[] = {
    // Size, rate and orientation of the video.
    {"-m 800", {"max_size=800"}},
    {"-b 2M", {"video_bit_rate=2000000"}},
    {"--max-fps=30", {"max_fps=30"}},
    {"--angle=45", {"angle=45"}},
    {"--crop=1080:1920:0:0", {"crop=1080:1920:0:0"}},
    {"--capture-orientation=90", {"capture_orientation=90"}},
    // Codecs and encoders, video and audio.
    {"--video-codec=h265", {"video_codec=h265"}},
    {"--video-encoder=OMX.qcom.video.encoder.avc", {"video_encoder=OMX.qcom.video.encoder.avc"}},
    {"--video-codec-options=profile=1", {"video_codec_options=profile=1"}},
    {"--audio-codec=aac", {"audio_codec=aac"}},
    {"--audio-bit-rate=64K", {"audio_bit_rate=64000"}},
    {"--audio-encoder=c2.android.aac.encoder", {"audio_encoder=c2.android.aac.encoder"}},
    // The camera as the source.
    {"--video-source=camera", {"video_source=camera"}},
    {"--camera-id=0", {"video_source=camera", "camera_id=0"}},
    {"--camera-size=1920x1080", {"video_source=camera", "camera_size=1920x1080"}},
    {"--camera-facing=front", {"video_source=camera", "camera_facing=front"}},
    {"--camera-ar=16:9", {"video_source=camera", "camera_ar=16:9"}},
    {"--camera-fps=60", {"video_source=camera", "camera_fps=60"}},
    {"--camera-high-speed", {"video_source=camera", "camera_high_speed=true"}},
    // Another display, or a new one.
    {"--display-id=1", {"display_id=1"}},
    {"--new-display=1920x1080", {"new_display=1920x1080"}},
    {"--display-ime-policy=local", {"new_display=1920x1080", "display_ime_policy=local"}},
    {"--no-vd-destroy-content", {"new_display=1920x1080", "vd_destroy_content=false"}},
    {"--no-vd-system-decorations", {"new_display=1920x1080", "vd_system_decorations=false"}},
    // The device's own state.
    {"-t", {"show_touches=true"}},
    {"-w", {"stay_awake=true"}},
    {"--screen-off-timeout=300", {"screen_off_timeout=300000"}},
    {"--power-off-on-close", {"power_off_on_close=true"}},
    {"--no-cleanup", {"cleanup=false"}},
    {"--no-downsize-on-error", {"downsize_on_error=false"}},
    // No video, another log level.
    {"--no-video", {"video=false"}},
    {"-V debug", {"log_level=debug"}, {"log_level=info"}},
    {"-V verbose", {"log_level=verbose"}, {"log_level=info"}},
    // The --list-... runs: the launch comes without a tunnel.
    {"--list-encoders", {"list_encoders=true"}, {"tunnel_forward=true"}},
    {"--list-displays", {"list_displays=true"}, {"tunnel_forward=true"}},
    {"--list-cameras", {"list_cameras=true"}, {"tunnel_forward=true"}},
    {"--list-camera-sizes", {"list_camera_sizes=true"}, {"tunnel_forward=true"}},
    {"--list-apps", {"list_apps=true"}, {"tunnel_forward=true"}},
    // An option of the launcher's left out.
    {"without --no-control, in mode view", {}, {"control=false"}, admittedRelease, "view"},
    {"--no-control, in mode control", {"control=false"}, {}, admittedRelease, "control"},
    {"without --no-audio", {}, {"audio=false"}},
    {"without --force-adb-forward (after a reverse)", {}, {"tunnel_forward=true"}},
    {"without --no-clipboard-autosync", {}, {"clipboard_autosync=false"}},
    {"without --no-power-on", {}, {"power_on=false"}},
    // A client of another version.
    {"scrcpy " QUORV_TEST_OTHER_RELEASE, {}, {}, otherRelease},
    {"scrcpy 5.0.1", {}, {}, "5.0.1"},
    {"scrcpy " QUORV_ADB_SCRCPY_RELEASE ".1", {}, {}, admittedRelease + ".1"},
};

struct Feature {
    const char* feature;
    Words request;
    bool admitted = false;  // a request of the run, beside the features it differs from
};

const Feature otherRequests[] = {
    // The file drop in mode control (scrcpy ignores a drop in mode view):
    // an .apk is installed, any other file pushed to --push-target, by
    // default /sdcard/Download/.
    {"drop of an .apk", selected({"install", "-r", "/home/user/Downloads/app.apk"})},
    {"drop of another file", selected({"push", "/home/user/photo.jpg", "/sdcard/Download/"})},
    {"drop with --push-target", selected({"push", "/home/user/photo.jpg", "/sdcard/Music/"})},
    {"push of another file as the server",
     selected({"push", "/home/user/other.jar", "/data/local/tmp/scrcpy-server.jar"})},
    {"push of the server file",
     selected({"push", testServerPath, "/data/local/tmp/scrcpy-server.jar"}), true},
    // The reverse tunnel, tried first without --force-adb-forward.
    {"reverse", selected({"reverse", testSocketName, "tcp:27183"})},
    {"reverse removal", selected({"reverse", "--remove", testSocketName})},
    // --tcpip: the device's address, its adb port, the switch, the connection.
    {"--tcpip: the address", selected({"shell", "ip", "route"})},
    {"--tcpip: the adb port", selected({"shell", "getprop", "service.adb.tcp.port"})},
    {"--tcpip: the switch", selected({"tcpip", "5555"})},
    {"--tcpip=ADDR: the connection", {"connect", "192.168.1.20:5555"}},
    {"--tcpip=+ADDR: the disconnection first", {"disconnect", "192.168.1.20:5555"}},
    // --kill-adb-on-close, as scrcpy ends.
    {"--kill-adb-on-close", {"kill-server"}},
    // -p: a forward outside 27183 to 27199.
    {"--port=27200", selected({"forward", "tcp:27200", testSocketName})},
    {"--port=5555", selected({"forward", "tcp:5555", testSocketName})},
    {"--port=27199", selected({"forward", "tcp:27199", testSocketName}), true},
    // Another device: a serial other than the selected one.
    {"the selected serial", selected({"forward", "tcp:27183", testSocketName}), true},
    {"another serial", {"-s", "0123456789ABCDEF", "forward", "tcp:27183", testSocketName}},
    {"the serial in other letter case",
     {"-s", "r5ct1234abc", "forward", "tcp:27183", testSocketName}},
    {"a device over TCP/IP (--select-tcpip)",
     {"-s", "192.168.1.20:5555", "forward", "tcp:27183", testSocketName}},
    // Another server: adb's own options for it.
    {"-H and -P", {"-H", "192.168.1.20", "-P", "5037", "devices", "-l"}},
    {"-P", {"-P", "5038", "devices", "-l"}},
    {"-L", {"-L", "tcp:192.168.1.20:5037", "devices", "-l"}},
    {"the device list", {"devices", "-l"}, true},
};

// Runs `request` in `mode` with a stand-in server that would confirm the
// device, and expects the refusal "request rejected" before any contact
// with the server, or the request admitted.
void expectJudged(const Words& request, const std::string& mode, bool admitted,
                  const std::string& feature)
{
    const std::string label = feature + " in mode " + mode;
    StandInServer server(answering(deviceBlock({})));
    Scratch scratch;
    GateEnvironment settings;
    settings.mode = mode;
    const ProgramRun run = runGate(request, settings.entries(scratch));
    if (admitted) {
        expectAdmission(run, scratch, request, label);
        return;
    }
    expectRefusal(run, scratch, rejectedLine, label);
    server.finish();
    EXPECT_EQ(server.connections(), 0) << label << ": the server was asked";
}

TEST(ScrcpyFeatures, RefusesEveryLaunchOptionGroup)
{
    REQUIRE_SERVER_PORT();
    for (const std::string& mode : modes) {
        for (const LaunchChange& change : launchChanges) {
            if (change.onlyMode && mode != change.onlyMode)
                continue;
            expectJudged(launch(mode, change), mode, false, change.feature);
        }
    }
}

TEST(ScrcpyFeatures, AdmitsTheLaunchOfTheLaunchersOptions)
{
    // The counterpart of the table above: the same builder, with nothing
    // changed, makes a launch that the gate hands over.
    REQUIRE_SERVER_PORT();
    for (const std::string& mode : modes)
        expectJudged(launch(mode, {"none", {}}), mode, true, "the launcher's launch");
}

TEST(ScrcpyFeatures, RefusesEveryOtherRequest)
{
    REQUIRE_SERVER_PORT();
    for (const std::string& mode : modes)
        for (const Feature& feature : otherRequests)
            expectJudged(feature.request, mode, feature.admitted, feature.feature);
}

TEST(ScrcpyFeatures, RefusesADeviceThatTheServerDoesNotConfirm)
{
    // The selected serial, but another device behind it: plugged in again
    // (a new transport id), two devices of the same serial, or the serial
    // reached over TCP/IP; or no server to ask. Only the device as selected
    // is handed the run's request.
    REQUIRE_SERVER_PORT();
    struct Listed {
        const char* feature;
        std::optional<std::string> list;  // nothing: no server at all
        bool confirmed = false;
    };
    const Listed cases[] = {
        {"the device as selected", deviceBlock({}), true},
        {"the device plugged in again", deviceBlock({.transportId = "8"})},
        {"two devices of the serial", deviceBlock({}) + deviceBlock({.transportId = "8"})},
        {"the device listed twice", deviceBlock({}) + deviceBlock({})},
        {"the serial over TCP/IP", deviceBlock({.connectionType = "SOCKET"})},
        {"no server", std::nullopt},
    };
    const Words push = selected({"push", testServerPath, "/data/local/tmp/scrcpy-server.jar"});
    for (const std::string& mode : modes) {
        for (const Listed& c : cases) {
            const std::string label = std::string(c.feature) + " in mode " + mode;
            std::optional<StandInServer> server;
            if (c.list)
                server.emplace(answering(*c.list));
            Scratch scratch;
            GateEnvironment settings;
            settings.mode = mode;
            const ProgramRun run = runGate(push, settings.entries(scratch));
            if (c.confirmed)
                expectAdmission(run, scratch, push, label);
            else
                expectRefusal(run, scratch, changedLine, label);
            if (server) {
                EXPECT_EQ(server->finish(), serverRequest) << label;
            }
        }
    }
}

TEST(ScrcpyFeatures, RefusesADeviceOverTcpIpAsTheSelectedOne)
{
    // A launcher that selected a device over TCP/IP: its serial breaks the
    // serial rule, so every request of the run is refused; the same set-up
    // with the device on USB admits them.
    REQUIRE_SERVER_PORT();
    for (const std::string& serial : {std::string("192.168.1.20:5555"), testSerial}) {
        const bool overUsb = serial == testSerial;
        StandInServer server(answering(deviceBlock({.serial = "\"" + serial + "\""})));
        for (Words request : everyShape) {
            if (request[0] == "-s")
                request[1] = serial;
            Scratch scratch;
            GateEnvironment settings;
            settings.serial = serial;
            const ProgramRun run = runGate(request, settings.entries(scratch));
            if (overUsb)
                expectAdmission(run, scratch, request, request.front());
            else
                expectRefusal(run, scratch, rejectedLine, request.front());
        }
        server.finish();
        EXPECT_EQ(server.connections(), overUsb ? 2 : 0) << serial;
    }
}

TEST(ScrcpyFeatures, KeepsToTheServerOnTheLoopbackWhateverTheEnvironmentNames)
{
    // scrcpy hands its environment on to adb: variables that name another
    // server reach adb, but the server options that the gate puts first
    // take precedence over them, and the gate itself asks 127.0.0.1:5037.
    REQUIRE_SERVER_PORT();
    StandInServer server(answering(deviceBlock({})));
    Scratch scratch;
    GateEnvironment settings;
    settings.extra = {"ADB_SERVER_SOCKET=tcp:192.168.1.20:5037", "ANDROID_ADB_SERVER_PORT=5038",
                      "ANDROID_ADB_SERVER_ADDRESS=192.168.1.20"};
    const ProgramRun run =
        runGate(selected({"forward", "tcp:27183", testSocketName}), settings.entries(scratch));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto record = scratch.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args,
              join({FAKE_ADB_BINARY}, serverArgs({"-t", testTransport, "forward", "--no-rebind",
                                                  "tcp:27183", testSocketName})));
    EXPECT_EQ(server.finish(), serverRequest);
}

}  // namespace
