// The built ScribotInit against simulated pads on the emulated USB bus, through the real
// libusb: simpad-run owns the bus and runs the program under the emulation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Sandbox.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Builds the argv that runs ScribotInit under simpad-run: first the launcher's own options, then
// "--", then the program and its arguments. For example, underPads({"--pad", "540"}, {"default"})
// gives {SIMPAD_RUN_PATH, "--pad", "540", "--", <ScribotInit path>, "default"}.
std::vector<std::string> underPads(const std::vector<std::string>& launcherOptions,
                                   const std::vector<std::string>& scribotArgs) {
    std::vector<std::string> argv{SIMPAD_RUN_PATH};
    argv.insert(argv.end(), launcherOptions.begin(), launcherOptions.end());
    argv.push_back("--");
    argv.push_back(Sandbox::scribotInit());
    argv.insert(argv.end(), scribotArgs.begin(), scribotArgs.end());
    return argv;
}

// Each search resumes one byte past the start of the last match, so overlapping matches count:
// count("aaa", "aa") is 2.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Each test gets a fresh Sandbox in box; run starts ScribotInit behind simpad-run, and inNamespace
// runs a shell line against a private /dev.
class Pads : public testing::Test {
protected:
    Outcome run(const std::vector<std::string>& launcherOptions, const std::vector<std::string>& args) {
        return box.run(underPads(launcherOptions, args));
    }

    // A shell script in a private mount namespace whose /dev is a fresh tmpfs holding a
    // node for the pad at 1:11; its output ends with the node's "uid gid".
    Outcome inNamespace(const std::string& run) {
        // This first tries a harmless unshare. If that fails, a default Outcome comes back, and
        // the tests skip when they see status -1 with empty output.
        if (box.run({"/usr/bin/unshare", "-m", "--propagation", "private", "true"}).status != 0)
            return Outcome{};
        // With set -e, any failing setup step ends the script. The later set +e lets a failing run
        // still reach the status and stat lines.
        const std::string script =
            "set -e\n"
            "mount -t tmpfs -o mode=755 tmpfs /dev\n"
            "mknod -m 666 /dev/null c 1 3\n"
            "mkdir -p /dev/bus/usb/001\n"
            "mknod -m 660 /dev/bus/usb/001/011 c 189 10\n"
            "set +e\n" +
            run +
            "\n"
            "echo \"status=$?\"\n"
            "stat -c 'node=%u %g' /dev/bus/usb/001/011\n";
        // Private propagation keeps the tmpfs mounted over /dev inside this namespace, so the
        // host's /dev is not touched.
        return box.run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script});
    }

    // Joins argv into one shell line, with each word in single quotes and followed by a space, so
    // that inNamespace's script can embed it.
    std::string command(const std::vector<std::string>& argv) {
        std::string line;
        for (const std::string& a : argv)
            line += "'" + a + "' ";
        return line;
    }

    Sandbox box;
};

// Parameterised by the model string, so IsFoundAndNamed runs once for each model listed in the
// instantiation.
class EveryModel : public Pads, public testing::WithParamInterface<const char*> {};

TEST_P(EveryModel, IsFoundAndNamed) {
    // The search line on stdout has no line end when the pad is found; the found message goes to
    // stderr instead.
    const Outcome o = run({"--pad", GetParam()}, {"-t", "1", "default"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Trying to find Scribot (1/1)...");
    EXPECT_EQ(o.err, std::string("Scribot (model SCRIBOT ") + GetParam() + ") found\n");
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel,
                         testing::Values("STU-300", "STU-430", "STU-500", "STU-520", "STU-530", "STU-540"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Test names are made from the model without its first four
                             // characters: "STU-300" gives "300".
                             return std::string(info.param).substr(4);
                         });

TEST_F(Pads, WithoutAPadTheSearchGivesUp) {
    // With no pad and -t 2, both attempts fail, the program prints "Giving up.", and it exits with
    // status 2.
    const Outcome o = run({}, {"-t", "2", "default"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out,
              "Trying to find Scribot (1/2)...not found.\n"
              "Trying to find Scribot (2/2)...not found.\n"
              "Giving up.\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(Pads, APadThatAppearsAtTheSecondAttemptIsFound) {
    // The pad stays hidden during the first scan. Without -t, the output counts three attempts,
    // and the search stops at the second because it finds the pad.
    const Outcome o = run({"--pad", "540,appear-after-scans=1"}, {"default"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Trying to find Scribot (1/3)...not found.\nTrying to find Scribot (2/3)...");
    EXPECT_EQ(o.err, "Scribot (model SCRIBOT STU-540) found\n");
}

TEST_F(Pads, ClearDisplaySendsThePadOneClear) {
    // The two runs differ only in -c. Only the run with -c should log a SET to 001:011 with id=20,
    // and exactly once.
    const std::string plain = box.path("plain.log");
    const std::string cleared = box.path("cleared.log");
    EXPECT_EQ(run({"--log", plain, "--pad", "540"}, {"-t", "1", "default"}).status, 0);
    EXPECT_EQ(run({"--log", cleared, "--pad", "540"}, {"-t", "1", "-c", "default"}).status, 0);
    EXPECT_EQ(count(readFile(plain), " id=20 "), 0u);
    EXPECT_EQ(count(readFile(cleared), "SET 001:011 id=20 "), 1u);
}

TEST_F(Pads, WithTheSystemLogTheTerminalStaysQuiet) {
    // Because of -s, messages go to the captured system log instead of the terminal; stdout and
    // stderr together must be empty.
    const Outcome o = run({"--pad", "520"}, {"-s", "-t", "1", "usb", "1", "11"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_THAT(lines(box.syslog()),
                ElementsAre("openlog ScribotInit 0 8", "6 Trying to find Scribot at dev_bus_001_00b (1/1)",
                            "6 Scribot (model SCRIBOT STU-520) found"));
}

TEST_F(Pads, TheModeUsbSearchesOnlyTheNamedPlace) {
    // A place can be named as a bus and device number or as "usbdev1.11". A device number with no
    // pad (12) fails with status 2.
    EXPECT_EQ(run({"--pad", "530"}, {"-t", "1", "usb", "1", "11"}).status, 0);
    EXPECT_EQ(run({"--pad", "530"}, {"-t", "1", "usb", "usbdev1.11"}).status, 0);
    const Outcome elsewhere = run({"--pad", "530"}, {"-t", "1", "usb", "1", "12"});
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_THAT(elsewhere.out, testing::EndsWith("Giving up.\n"));
}

TEST_F(Pads, TheGroupOfThePadsNodeChanges) {
    // After the pad is found, -g 65534 regroups its node: stat should show owner 0 and group
    // 65534.
    const Outcome o = inNamespace(command(underPads({"--pad", "540"}, {"-t", "1", "-g", "65534", "default"})));
    if (o.status == -1 && o.out.empty())
        GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("status=0\nnode=0 65534\n"));
    EXPECT_EQ(o.err, "Scribot (model SCRIBOT STU-540) found\n");
}

TEST_F(Pads, ARefusedChownIsReportedAndThePadStillCounts) {
    // setpriv runs the whole launcher as user and group 65534 with no extra groups, so the chown
    // to group 0 is refused. The error appears mid-line on stdout, yet the run still exits 0 and
    // the node stays at 0 0.
    const std::vector<std::string> setpriv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> argv = setpriv;
    for (const std::string& a : underPads({"--pad", "540"}, {"-t", "1", "-g", "0", "default"}))
        argv.push_back(a);
    const Outcome o = inNamespace(command(argv));
    if (o.status == -1 && o.out.empty())
        GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_EQ(o.out,
              "Trying to find Scribot (1/1).../dev/bus/usb/001/011: cannot chown, Operation not permitted\n"
              "status=0\nnode=0 0\n");
    EXPECT_EQ(o.err, "Scribot (model SCRIBOT STU-540) found\n");
}

// The daemon finds the pad present at its start, then one that a hot-plug "add" names.
TEST_F(Pads, TheDaemonInitialisesAPadThatArrivesLater) {
    const std::string socketPath = box.path("sock");
    // The second pad sits at 1:12 and stays hidden until SIGUSR1. The daemon listens on socketPath
    // for commands.
    Sandbox::Started launcher = box.start(underPads({"--pad", "430", "--pad", "540@1:12,appear-on-signal"},
                                                    {"-t", "1", "-d", "500", "daemon", socketPath}));
    // The signal and the "add" command are sent only after the start-up search has reported the
    // first pad.
    ASSERT_TRUE(waitForText(launcher.errPath, "Scribot (model SCRIBOT STU-430) found\n")) << launcher.out();

    launcher.process.signal(SIGUSR1);  // the STU-540 is plugged in
    // This "add usb 1 12" over the socket takes the place of a hot-plug event and tells the daemon
    // where to search.
    const Outcome sent = box.runScribot({"send", socketPath, "add", "usb", "1", "12"});
    EXPECT_EQ(sent.status, 0);
    ASSERT_TRUE(waitForText(launcher.errPath, "Scribot (model SCRIBOT STU-540) found\n")) << launcher.out();

    // "stop" must end the launcher with status 0 within 30 seconds. stderr then shows each
    // received command between the two finds.
    EXPECT_EQ(box.runScribot({"stop", socketPath}).status, 0);
    EXPECT_EQ(launcher.process.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(launcher.out(), "Trying to find Scribot (1/1)...Trying to find Scribot (1/1)...");
    EXPECT_EQ(launcher.err(),
              "Scribot (model SCRIBOT STU-430) found\n"
              "received command: add usb 1 12\n"
              "Scribot (model SCRIBOT STU-540) found\n"
              "received command: stop\n");
}

}  // namespace
