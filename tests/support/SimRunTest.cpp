// simpad-run as a program: it runs a command under its own emulated bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestFiles.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Result of one run: stdout and stderr in full, with the status in shell style, so a command
// killed by SIGTERM reports 128 + 15.
struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when killed at the deadline
  std::string out;
  std::string err;
};

// The launcher must not inherit this program's own emulation.
std::vector<std::string> cleanEnvironment() {
  // Keeps every variable but LD_PRELOAD, UMOCKDEV_DIR and SIMPAD_REEXEC, in order; each prefix
  // includes the '=', so a longer name that merely starts the same way is kept.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0 || std::strncmp(*e, "UMOCKDEV_DIR=", 13) == 0 ||
        std::strncmp(*e, "SIMPAD_REEXEC=", 14) == 0) {
      continue;
    }
    env.emplace_back(*e);
  }
  return env;
}

// Owns both ends of one pipe and closes whichever are still open when destroyed; copying is
// deleted so no end is closed twice. If pipe2 fails, both ends are -1.
class Pipe {
 public:
  Pipe() {
    // O_CLOEXEC keeps these ends out of the spawned program; only the copies that dup2 puts at 1
    // and 2 survive exec, since dup2 clears the flag on the new descriptor.
    if (pipe2(fd_, O_CLOEXEC) != 0) fd_[0] = fd_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read() const { return fd_[0]; }
  int write() const { return fd_[1]; }
  void closeRead() {
    if (fd_[0] >= 0) ::close(fd_[0]);
    fd_[0] = -1;
  }
  void closeWrite() {
    if (fd_[1] >= 0) ::close(fd_[1]);
    fd_[1] = -1;
  }

 private:
  int fd_[2];
};

// Runs argv to its end (killing it at the deadline), with its output captured. When its
// standard output shows `trigger`, `action` gets its pid.
Outcome run(std::vector<std::string> argv, const std::string& trigger = "",
            const std::function<void(pid_t)>& action = nullptr, std::chrono::seconds limit = 60s) {
  // The char* arrays must end in null and point into env and argv, which outlive the spawn.
  std::vector<std::string> env = cleanEnvironment();
  std::vector<char*> envp, args;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write(), 2);
  pid_t pid = -1;
  // args[0] is taken as a path with no PATH search, because this is posix_spawn and not
  // posix_spawnp.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
    return o;
  }
  // The parent must drop its own write ends, or reading never sees end of file, which comes only
  // once every holder of a write end has closed it: the command and anything it leaves behind.
  out.closeWrite();
  err.closeWrite();
  // With no action there is nothing to wait for, so the trigger counts as already seen.
  bool triggered = !action;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out.read(), POLLIN, 0}, {err.read(), POLLIN, 0}};
  bool killed = false;
  // Runs until both pipes reach end of file, not until the child exits, so a background process
  // still holding the output keeps it going up to the deadline.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Only the spawned process is killed; its descendants are not signalled, and the status stays
    // -1.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      // POLLHUP is taken too, so the final read returns 0 and marks the stream done; an fd of -1
      // is then ignored by poll.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[k].fd = -1;
      } else {
        (k == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    // The trigger is searched in all stdout gathered so far, so it may span reads; action runs at
    // most once, with the spawned pid.
    if (!triggered && o.out.find(trigger) != std::string::npos) {
      triggered = true;
      action(pid);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    ADD_FAILURE() << args[0] << " did not end in time; output so far:\n" << o.out << o.err;
  } else if (WIFEXITED(status)) {
    o.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by signal n gets 128 + n, as a shell reports it; SIGKILL gives 137.
    o.status = 128 + WTERMSIG(status);
  }
  return o;
}

std::vector<std::string> launcher(std::vector<std::string> args) {
  args.insert(args.begin(), SIMPAD_RUN_PATH);
  return args;
}

using testsupport::readFile;
using testsupport::TempDir;

// A new empty file under /tmp with a unique name from mkstemp; only the path is kept, and the file
// is removed on destruction.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/simpad-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The launcher with its emulation folders made in `tmp`.
std::vector<std::string> launcherIn(const TempDir& tmp, std::vector<std::string> args) {
  // run() passes only the cleaned environment, so TMPDIR is set through env for the launcher
  // alone, which makes it create its emulation folders inside tmp.
  args.insert(args.begin(), {"/usr/bin/env", "TMPDIR=" + tmp.path(), SIMPAD_RUN_PATH});
  return args;
}

// Names of entries in tmp that start with "umockdev."; rfind at position 0 is a prefix test.
std::vector<std::string> emulationFolders(const TempDir& tmp) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("umockdev.", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(Launcher, CommandDiesWithTheLauncher) {
  // A launcher stopped dead must not leave its command waiting on an emulation nobody serves.
  TempDir tmp("simpad-run-test-");
  // The shell writes its own pid here; exec sleep keeps that pid, so it names the process that
  // must die.
  const std::string pidFile = tmp.file("pid");
  bool gone = false;
  auto waited = std::chrono::steady_clock::duration::max();
  // If sleep outlived the launcher it would hold the output pipes open, and run() would only
  // return at the 20-second limit.
  const Outcome o = run(launcherIn(tmp, {"--pad", "540", "--", "/bin/sh", "-c",
                                         "echo $$ > " + pidFile + "; echo up; exec sleep 60"}),
                        "up\n",
                        [&](pid_t launcherPid) {
                          const pid_t child = static_cast<pid_t>(std::stol(readFile(pidFile)));
                          // A pidfd becomes readable when its process exits, so the test can wait
                          // for the command although it is not this program's child.
                          const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
                          // A failing ASSERT returns only from the lambda, leaving gone false.
                          ASSERT_GE(pidfd, 0) << std::strerror(errno);
                          const auto start = std::chrono::steady_clock::now();
                          ::kill(launcherPid, SIGKILL);
                          pollfd ended{pidfd, POLLIN, 0};
                          gone = poll(&ended, 1, 5000) == 1;
                          waited = std::chrono::steady_clock::now() - start;
                          ::close(pidfd);
                        },
                        20s);
  EXPECT_EQ(o.status, 128 + SIGKILL);
  EXPECT_TRUE(gone) << "the command outlived the launcher";
  EXPECT_LT(waited, 2s);
}

TEST(Launcher, RemovesItsEmulationFolderOnEveryOrdinaryEnd) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Each case is one way the command ends: its own exit code, death by SIGTERM, and 127 for a
  // command that cannot run, given both as a path and as a name looked up on PATH.
  const Case cases[] = {
      {{"--pad", "540", "--", "/bin/sh", "-c", "exit 4"}, 4},
      {{"--pad", "540", "--", "/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"--pad", "540", "--", "/nonexistent/command"}, 127},
      {{"--pad", "540", "--", "no-such-command-on-the-path"}, 127},
  };
  for (const Case& c : cases) {
    // Each case gets its own TMPDIR, so a folder left by one case cannot hide in another's
    // listing.
    TempDir tmp("simpad-run-test-");
    const Outcome o = run(launcherIn(tmp, c.args));
    EXPECT_EQ(o.status, c.status) << c.args.back() << "\n" << o.err;
    EXPECT_EQ(emulationFolders(tmp), std::vector<std::string>{}) << c.args.back();
  }
}

TEST(Launcher, CommandListsThePadsAndTheOtherDevice) {
  // Options come before "--" and the command after it; a pad given with @2:5 is expected at
  // 002:005, one given without at 001:011.
  const Outcome o = run(launcher({"--pad", "540", "--pad", "STU-300@2:5", "--other", "046d:c077@1:3", "--",
                                  SIMPAD_PROBE_PATH, "list"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("1 056a:00a2 001:011\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("1 056a:00a1 002:005\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("1 046d:c077 001:003\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "") << "the launcher is quiet";
}

TEST(Launcher, LogShowsWhatThePadSawAndFaultsApply) {
  TempFile log;
  // stall=03 applies only to report 03, so this SET of hex 2000 succeeds and is logged with its
  // first byte as id and its length.
  const Outcome set = run(launcher({"--log", log.path(), "--pad", "540,stall=03", "--", SIMPAD_PROBE_PATH, "set",
                                    "1", "11", "2000"}));
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "ok 2\n");
  EXPECT_EQ(readFile(log.path()), "SET 001:011 id=20 len=2 2000\n");

  const Outcome get = run(launcher({"--log", log.path(), "--pad", "540,stall=03", "--", SIMPAD_PROBE_PATH, "get", "1",
                                    "11", "03"}));
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out, "error -9\n") << "LIBUSB_ERROR_PIPE";
  EXPECT_EQ(readFile(log.path()), "GET 001:011 id=03 stall\n") << "the log starts afresh";
}

TEST(Launcher, PadAppearsAfterTheFirstScan) {
  // "list 2" scans twice and prefixes each line with the scan's number, so the pad must be absent
  // from scan 1 and present in scan 2.
  const Outcome o = run(launcher({"--pad", "430,appear-after-scans=1", "--", SIMPAD_PROBE_PATH, "list", "2"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.find("1 056a:00a3"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("2 056a:00a3 001:011\n"), std::string::npos) << o.out;
}

TEST(Launcher, PadAppearsOnSignal) {
  // The command signals the launcher, then scans until the pad is there.
  const std::string script = "kill -USR1 $PPID; until " SIMPAD_PROBE_PATH " list | grep -q 056a:00a8; do :; done; echo seen";
  const Outcome o = run(launcher({"--pad", "520,appear-on-signal", "--", "/bin/sh", "-c", script}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "seen\n");
}

TEST(Launcher, ExitStatusAndSignalsOfTheCommand) {
  EXPECT_EQ(run(launcher({"--", "/bin/sh", "-c", "exit 7"})).status, 7);
  // No "--" here: the launcher also takes a command without the separator.
  EXPECT_EQ(run(launcher({"/bin/sh", "-c", "kill -TERM $$"})).status, 128 + SIGTERM);
  const Outcome missing = run(launcher({"--", "/nonexistent/command"}));
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.err.find("cannot run /nonexistent/command"), std::string::npos) << missing.err;
  const Outcome bad = run(launcher({"--pad", "STU-999", "--", "true"}));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown pad model 'STU-999'"), std::string::npos) << bad.err;
}

TEST(Launcher, WaitAllKeepsTheBusForWhatTheCommandLeavesBehind) {
  TempFile out;
  const std::string go = out.path() + ".go";
  // The FIFO holds the background job's read until the action writes to it, so the scan waits for
  // the test to let it go.
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  // The shell ends at once; its background job scans only after the test let it go.
  const std::string script = "( echo waiting; read x < " + go + "; " SIMPAD_PROBE_PATH " list > " + out.path() +
                             " ) & exit 5";
  // The background job keeps the output pipes open, so run() keeps reading past the shell's exit
  // until the job ends.
  const Outcome o = run(launcher({"--wait-all", "--pad", "530", "--", "/bin/sh", "-c", script}), "waiting\n",
                        [&](pid_t) {
                          // Opening a FIFO for writing blocks until a reader opens it, and the job
                          // does so right after printing "waiting".
                          std::ofstream(go) << "go\n";
                        });
  std::remove(go.c_str());
  EXPECT_EQ(o.status, 5) << "the command's own status";
  EXPECT_NE(readFile(out.path()).find("1 056a:00a4 001:011\n"), std::string::npos) << readFile(out.path());
}

TEST(Launcher, ForwardsTerminationToTheCommand) {
  // Once the command has its trap set, the launcher gets SIGTERM and must pass it on.
  const Outcome o = run(launcher({"--", "/bin/sh", "-c",
                                  "trap 'kill $!; echo got; exit 3' TERM; echo up; sleep 60 >/dev/null 2>&1 & wait"}),
                        "up\n", [](pid_t launcherPid) { ::kill(launcherPid, SIGTERM); });
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_EQ(o.out, "up\ngot\n");
}

}  // namespace
