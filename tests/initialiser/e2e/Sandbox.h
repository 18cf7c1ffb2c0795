// Running the built ScribotInit: each run gets its own output files in the test's
// directory, and every process of the test logs to one captured system log.
#pragma once

#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../Process.h"
#include "../TempDir.h"

struct Outcome {
    int status = -1;  // exit code, 128 + signal, -1 still running at the time-out
    std::string out;
    std::string err;
};

class Sandbox {
public:
    Sandbox() {
        // A daemon whose parent ended becomes our child, so that the test can reap it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    static std::string scribotInit() { return SCRIBOTINIT_PATH; }

    std::string path(const std::string& name) const { return dir / name; }
    const std::string& syslogPath() const { return syslog_; }
    std::string syslog() const { return readFile(syslog_); }

    // Environment of every program the test runs: the system-log stand-in preloaded.
    std::vector<std::string> env() const {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {"SYSLOG_CAPTURE_FILE=" + syslog_, std::string("LD_PRELOAD=") + SYSLOG_CAPTURE_PATH,
                // The stand-in is not instrumented and is loaded before the sanitizer's runtime.
                std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "verify_asan_link_order=0"};
    }

    struct Started {
        Process process;
        std::string outPath;
        std::string errPath;
        std::string out() const { return readFile(outPath); }
        std::string err() const { return readFile(errPath); }
    };

    // Starts argv (argv[0] a full path) with its output in files of its own.
    Started start(std::vector<std::string> argv, bool ownProcessGroup = false, std::vector<int> blockedSignals = {}) {
        const int n = ++runs_;
        Process::Options o;
        o.argv = std::move(argv);
        o.env = env();
        o.stdoutPath = path("out." + std::to_string(n));
        o.stderrPath = path("err." + std::to_string(n));
        o.ownProcessGroup = ownProcessGroup;
        o.blockedSignals = std::move(blockedSignals);
        Process p = Process::spawn(o);
        return Started{std::move(p), o.stdoutPath, o.stderrPath};
    }

    // ScribotInit with these arguments.
    Started startScribot(std::vector<std::string> args, bool ownProcessGroup = false) {
        args.insert(args.begin(), scribotInit());
        return start(std::move(args), ownProcessGroup);
    }

    Outcome run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        Started s = start(std::move(argv));
        Outcome o;
        o.status = s.process.wait(timeout).value_or(-1);
        o.out = s.out();
        o.err = s.err();
        return o;
    }

    Outcome runScribot(std::vector<std::string> args) {
        args.insert(args.begin(), scribotInit());
        return run(std::move(args));
    }

    TempDir dir;

private:
    std::string syslog_ = dir / "syslog";
    int runs_ = 0;
};

// The captured system-log lines ("PRIORITY TEXT" and "openlog ..."), in order.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
