/*
 * Builds and runs the simpad-run launcher. parseRunOptions turns the arguments into RunOptions and
 * gives each pad without a place the next free address on bus 1. runWithPads then blocks the
 * served signals, creates the SimUsbBus and its SimPads, and starts the command with the emulation
 * environment through spawnCommand. It serves signals from a signalfd until the command, or with
 * waitAll every descendant, has been reaped. gEmulationRoot is shared with a sanitizer death
 * callback so that the emulation folder is removed even on that exit.
 */
#include "SimRun.h"

#include <glib.h>
#include <signal.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "SimPreload.h"

extern char** environ;

namespace simpad {

const char* const kRunUsage =
    "usage: simpad-run [OPTION]... [--] COMMAND [ARG]...\n"
    "Runs COMMAND with simulated signature pads on an emulated USB bus.\n"
    "  --pad MODEL[@BUS:ADDR][,SETTING]...  add a pad (STU-300, STU-430, STU-500, STU-520,\n"
    "                                      STU-530, STU-540; or just 540); default place 1:11,\n"
    "                                      then 1:12 and on\n"
    "      appear-after-scans=K   hide it from the first K libusb contexts (each libusb_init\n"
    "                             scans once); the next one finds it\n"
    "      appear-after-ms=N      show it N ms after the start\n"
    "      appear-on-signal       show it on SIGUSR1\n"
    "      unplug-on-signal       unplug it on SIGUSR2\n"
    "      stall=ID[:N] silence=ID[:N]  refuse / ignore requests for report ID (hex, 'all'\n"
    "                             or 'bulk'), the first N only when N is given\n"
    "      short=ID:LEN           answer report ID with its first LEN bytes only\n"
    "      driver=NAME            a kernel driver holds interface 0 until detached\n"
    "      class=HEX              device and interface class (3 is HID)\n"
    "      vid=HEX pid=HEX        other vendor or product id\n"
    "      no-bulk                no interface with the bulk OUT endpoint\n"
    "      no-hid-descriptor      reading the HID descriptor stalls\n"
    "  --other VID:PID@BUS:ADDR[,class=HEX]  a device that is not a pad\n"
    "  --log FILE                 write every request the pads see to FILE, one per line\n"
    "  --wait-all                 keep the bus until every process the command started has\n"
    "                             ended (for a command that leaves a daemon behind)\n"
    "  --verbose                  let the emulation library print its messages\n"
    "Exit status: COMMAND's, 128+N when signal N ended it, 127 when it could not start,\n"
    "2 for bad options, 1 when the bus could not be built.\n";

namespace {

// Every parse error ends here as std::invalid_argument carrying the offending text.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// Each character is checked before strtoul, which would otherwise accept signs, spaces and a 0x
// prefix. "-1" fails on '-', while in base 16 "a9" passes and gives 169. Base 10 also refuses hex
// letters.
unsigned long parseNumber(const std::string& text, int base, unsigned long max, const std::string& what) {
  if (text.empty()) bad("missing number in " + what);
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || (base == 10 && !std::isdigit(static_cast<unsigned char>(c)))) {
      bad("bad number '" + text + "' in " + what);
    }
  }
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, base);
  if (errno || v > max) bad("number out of range '" + text + "' in " + what);
  return v;
}

// Always returns at least one part and keeps empty ones: "" gives {""} and "1:" gives {"1", ""},
// so callers may read parts[0] without a check.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

void parsePlace(const std::string& text, std::uint8_t& bus, std::uint8_t& address, const std::string& what) {
  const std::vector<std::string> p = split(text, ':');
  // Exactly two parts are needed, so "1" and "1:2:3" are refused.
  if (p.size() != 2) bad("bad place '" + text + "' in " + what + " (BUS:ADDR expected)");
  bus = static_cast<std::uint8_t>(parseNumber(p[0], 10, 255, what));
  address = static_cast<std::uint8_t>(parseNumber(p[1], 10, 127, what));
  // Bus 0 and addresses 0 and 1 are refused, so with the 127 cap addresses span 2..127.
  if (bus < 1 || address < 2) bad("bad place '" + text + "' in " + what + " (bus from 1, address 2..127)");
}

const PadProfile* parseModel(const std::string& name, const std::string& what) {
  std::string upper;
  for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // Any three-character name gets the prefix, so "540" and "stu-540" both look up "STU-540".
  if (upper.size() == 3) upper = "STU-" + upper;
  const PadProfile* p = findModel(upper);
  if (!p) bad("unknown pad model '" + name + "' in " + what);
  return p;
}

int parseFaultKey(const std::string& text, const std::string& what) {
  // The two words map to SimPad's special keys. Anything else must be a hex report id from 00 to
  // FF.
  if (text == "all") return SimPad::kAllReports;
  if (text == "bulk") return SimPad::kBulk;
  return static_cast<int>(parseNumber(text, 16, 0xFF, what));
}

RunPad parsePad(const std::string& arg) {
  const std::string what = "--pad " + arg;
  const std::vector<std::string> items = split(arg, ',');
  RunPad pad;
  const std::string& head = items[0];
  const std::size_t at = head.find('@');
  pad.model = parseModel(head.substr(0, at), what);
  // Zero marks a pad without a place. parseRunOptions fills it in once every explicitly given
  // place is known.
  pad.usb.address = 0;  // filled in later unless given
  if (at != std::string::npos) parsePlace(head.substr(at + 1), pad.usb.bus, pad.usb.address, what);

  // Settings are key or key=value. Flag settings match only without '=', so "no-bulk=1" is
  // reported as unknown. A repeated appear setting replaces the earlier one, while faults and
  // short replies accumulate.
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    const std::size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    const bool hasValue = eq != std::string::npos;
    // Refuses both "stall" and "stall=", since one has no value and the other an empty one.
    auto needValue = [&] {
      if (!hasValue || value.empty()) bad("'" + key + "' needs a value in " + what);
    };
    if (key == "appear-after-scans") {
      needValue();
      pad.usb.appear = Appearance::afterScans(static_cast<unsigned>(parseNumber(value, 10, 1000000, what)));
    } else if (key == "appear-after-ms") {
      needValue();
      pad.usb.appear = Appearance::afterDelay(std::chrono::milliseconds(parseNumber(value, 10, 86400000, what)));
    } else if (key == "appear-on-signal" && !hasValue) {
      pad.usb.appear = Appearance::onTrigger();
    } else if (key == "unplug-on-signal" && !hasValue) {
      pad.unplugOnSignal = true;
    } else if (key == "stall" || key == "silence") {
      needValue();
      const std::vector<std::string> p = split(value, ':');
      if (p.size() > 2) bad("bad '" + item + "' in " + what);
      // faults and faultCounts grow together so runWithPads can pair them by index. "03:1" hits
      // only the first request for report 03, and no count means SimPad::kForever.
      pad.faults.emplace_back(parseFaultKey(p[0], what), key == "stall" ? Fault::Stall : Fault::Silence);
      pad.faultCounts.push_back(p.size() == 2 ? static_cast<int>(parseNumber(p[1], 10, 1000000, what)) : SimPad::kForever);
    } else if (key == "short") {
      needValue();
      const std::vector<std::string> p = split(value, ':');
      if (p.size() != 2) bad("bad '" + item + "' in " + what + " (short=ID:LEN expected)");
      pad.shortReplies.emplace_back(static_cast<std::uint8_t>(parseNumber(p[0], 16, 0xFF, what)),
                                    parseNumber(p[1], 10, 65535, what));
    } else if (key == "driver") {
      needValue();
      pad.usb.kernelDriver = value;
    } else if (key == "class") {
      needValue();
      pad.usb.deviceClass = pad.usb.interfaceClass = static_cast<std::uint8_t>(parseNumber(value, 16, 0xFF, what));
      // Both classes take the value, except that for HID (3) the device class is 0 and only the
      // interface carries it.
      if (pad.usb.interfaceClass == 3) pad.usb.deviceClass = 0;
    } else if (key == "vid") {
      needValue();
      pad.usb.vendorId = static_cast<std::uint16_t>(parseNumber(value, 16, 0xFFFF, what));
    } else if (key == "pid") {
      needValue();
      pad.usb.productId = static_cast<std::uint16_t>(parseNumber(value, 16, 0xFFFF, what));
    } else if (key == "no-bulk" && !hasValue) {
      pad.usb.bulkInterface = false;
    } else if (key == "no-hid-descriptor" && !hasValue) {
      pad.usb.hidDescriptor = false;
    } else {
      bad("unknown setting '" + item + "' in " + what);
    }
  }
  return pad;
}

RunOtherDevice parseOther(const std::string& arg) {
  const std::string what = "--other " + arg;
  const std::vector<std::string> items = split(arg, ',');
  RunOtherDevice d;
  // Unlike a pad, the place is required here. A repeated class= keeps the last value.
  const std::size_t at = items[0].find('@');
  if (at == std::string::npos) bad("missing @BUS:ADDR in " + what);
  const std::vector<std::string> ids = split(items[0].substr(0, at), ':');
  if (ids.size() != 2) bad("bad ids in " + what + " (VID:PID expected)");
  d.vendorId = static_cast<std::uint16_t>(parseNumber(ids[0], 16, 0xFFFF, what));
  d.productId = static_cast<std::uint16_t>(parseNumber(ids[1], 16, 0xFFFF, what));
  parsePlace(items[0].substr(at + 1), d.bus, d.address, what);
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i].rfind("class=", 0) != 0) bad("unknown setting '" + items[i] + "' in " + what);
    d.deviceClass = static_cast<std::uint8_t>(parseNumber(items[i].substr(6), 16, 0xFF, what));
  }
  return d;
}

// Writes two lowercase hex digits per byte, e.g. {0xAB, 0xCD} gives "abcd".
std::string hex(const Bytes& b) {
  std::string s;
  char two[3];
  for (std::uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02x", v);
    s += two;
  }
  return s;
}

}  // namespace

// Options are read until "--" or the first argument that does not start with '-'. That argument
// and all after it form the command untouched, so "prog --pad x" keeps its own --pad.
RunOptions parseRunOptions(const std::vector<std::string>& args) {
  RunOptions o;
  std::size_t i = 0;
  // Accepts both "--pad=X" and "--pad X". The second form advances i past the value, so the loop's
  // ++i moves on to the next option.
  auto valueOf = [&](const std::string& arg, const std::string& name) -> std::string {
    if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) return arg.substr(name.size() + 1);
    if (i + 1 >= args.size()) bad(name + " needs a value");
    return args[++i];
  };
  // Only the exact name or name= matches, so "--padding" is not taken for --pad.
  auto is = [](const std::string& arg, const std::string& name) {
    return arg == name || arg.compare(0, name.size() + 1, name + "=") == 0;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.empty() || a[0] != '-') break;
    if (is(a, "--pad")) {
      o.pads.push_back(parsePad(valueOf(a, "--pad")));
    } else if (is(a, "--other")) {
      o.others.push_back(parseOther(valueOf(a, "--other")));
    } else if (is(a, "--log")) {
      o.logPath = valueOf(a, "--log");
      if (o.logPath.empty()) bad("--log needs a file name");
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--wait-all") {
      o.waitAll = true;
    } else {
      bad("unknown option '" + a + "'");
    }
  }
  o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  if (o.command.empty()) bad("no command given");

  // Places: given ones first, then 1:11, 1:12 and on for the others.
  std::set<unsigned> taken;
  auto take = [&](std::uint8_t bus, std::uint8_t address) {
    // The key packs bus and address, e.g. 1:11 gives 256 + 11 = 267. A failed insert means two
    // devices share a place.
    if (!taken.insert((unsigned{bus} << 8) | address).second) {
      bad("two devices at " + std::to_string(bus) + ":" + std::to_string(address));
    }
  };
  // Explicit places of pads and other devices are claimed first, so automatic places skip them
  // whatever the option order.
  for (const RunPad& p : o.pads) {
    if (p.usb.address) take(p.usb.bus, p.usb.address);
  }
  for (const RunOtherDevice& d : o.others) take(d.bus, d.address);
  unsigned next = 11;
  for (RunPad& p : o.pads) {
    if (p.usb.address) continue;
    while (taken.count((1u << 8) | next)) ++next;
    if (next > 127) bad("too many pads on bus 1");
    p.usb.bus = 1;
    p.usb.address = static_cast<std::uint8_t>(next);
    take(1, p.usb.address);
  }
  return o;
}

// Bus and address are zero-padded to three digits. Bulk events have no report id, and faulted
// events show the fault instead of their data.
std::string logLine(std::uint8_t bus, std::uint8_t address, const Event& e) {
  char place[16];
  std::snprintf(place, sizeof place, "%03u:%03u", bus, address);
  std::string line = e.kind == EventKind::Get ? "GET " : e.kind == EventKind::Set ? "SET " : "BULK ";
  line += place;
  if (e.kind != EventKind::Bulk) {
    char id[8];
    std::snprintf(id, sizeof id, " id=%02x", e.reportId);
    line += id;
  }
  if (e.fault == Fault::Stall) return line + " stall";
  if (e.fault == Fault::Silence) return line + " silent";
  return line + " len=" + std::to_string(e.data.size()) + (e.data.empty() ? "" : " " + hex(e.data));
}

void quietEmulationLogs(bool verbose) {
  if (verbose) return;
  // The installed writer reports every structured message as handled without printing it, for the
  // whole process.
  g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                        nullptr, nullptr);
}

namespace {

// Blocks the signals the launcher serves for the life of the object; threads made meanwhile
// inherit the mask, so the signals reach only the signalfd.
class BlockedSignals {
 public:
  // The previous mask is kept in old_ so that the destructor restores it and spawnCommand can give
  // it to the command.
  explicit BlockedSignals(const sigset_t& set) {
    if (pthread_sigmask(SIG_BLOCK, &set, &old_) != 0) throw std::runtime_error("cannot block signals");
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// An fd of -1 means nothing to close. Code that closes the descriptor early sets fd to -1 so it is
// not closed twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The emulation folder of the running bus, for a sanitizer's death report to remove: that
// exit skips every destructor.
std::string gEmulationRoot;

// This is a weak declaration: the address is null when no sanitizer runtime is linked, so every
// call is guarded.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

void removeEmulationRoot() {
  if (gEmulationRoot.empty()) return;
  // FTW_DEPTH visits a folder's contents before the folder, so each folder is empty when it is
  // removed. FTW_PHYS removes symlinks instead of following them. A failing remove stops the walk.
  nftw(gEmulationRoot.c_str(), [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

class EmulationRootGuard {
 public:
  // Registers the callback only for the guard's lifetime. The destructor unregisters it and clears
  // the path, so a later death removes nothing.
  explicit EmulationRootGuard(std::string root) {
    gEmulationRoot = std::move(root);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(removeEmulationRoot);
  }
  ~EmulationRootGuard() {
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
    gEmulationRoot.clear();
  }
  EmulationRootGuard(const EmulationRootGuard&) = delete;
  EmulationRootGuard& operator=(const EmulationRootGuard&) = delete;
};

// What execvp would run for `name`, looked up before the fork: the child may only make
// async-signal-safe calls. Empty when PATH has no such program.
std::string resolveCommand(const std::string& name) {
  // As with execvp, a name containing '/' is used as given. An empty PATH entry means the current
  // folder, an unset PATH falls back to /bin:/usr/bin, and the first regular, executable file
  // wins.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split(path ? path : "/bin:/usr/bin", ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Starts the command so that it cannot outlive the launcher: it gets SIGKILL when the
// launcher ends, however it ends. The child otherwise would stay blocked on the files of an
// emulation that nobody serves. Returns the child's pid, or -errno when it could not start.
pid_t spawnCommand(char* const* argv, char* const* envp, const sigset_t& childMask, const sigset_t& defaults,
                   bool ownGroup) {
  const std::string file = resolveCommand(argv[0]);
  if (file.empty()) return -ENOENT;
  int report[2];
  // O_CLOEXEC makes a successful exec close the child's write end, so the parent reads
  // end-of-file. A failed child writes its errno instead.
  if (pipe2(report, O_CLOEXEC) != 0) return -errno;
  FdCloser reader{report[0]}, writer{report[1]};
  // Taken before fork so the child can tell whether its parent has already changed.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return -errno;
  if (child == 0) {
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    // The launcher may have ended before the line above: then nobody sends the signal.
    if (::getppid() != parent) _exit(127);
    // Every served signal goes back to SIG_DFL, and the mask becomes childMask, the launcher's
    // mask from before blocking, so the command starts with ordinary signal handling.
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&defaults, s) == 1) ::signal(s, SIG_DFL);
    }
    // With ownGroup the child leads its own process group, so kill on the negated pid reaches the
    // command and whatever it starts.
    if (!error && ownGroup && ::setpgid(0, 0) != 0) error = errno;
    if (!error && sigprocmask(SIG_SETMASK, &childMask, nullptr) != 0) error = errno;
    if (!error) ::execve(file.c_str(), argv, envp);
    if (!error) error = errno;
    ssize_t ignored = ::write(writer.fd, &error, sizeof error);
    (void)ignored;
    // _exit skips destructors and exit handlers, which would otherwise run in this forked copy of
    // the launcher.
    _exit(127);
  }
  ::close(writer.fd);
  writer.fd = -1;
  int error = 0;
  ssize_t n;
  while ((n = ::read(reader.fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // Anything but a whole errno value counts as a started command.
  if (n != static_cast<ssize_t>(sizeof error)) return child;  // the exec closed the pipe
  // The failed child is reaped here so no zombie is left, and then its errno is returned negated.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -error;
}

}  // namespace

// Signals are blocked before the bus exists, so threads it starts inherit the mask and the served
// signals arrive only through the read in the loop below.
int runWithPads(const RunOptions& options) {
  sigset_t served;
  sigemptyset(&served);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&served, s);
  BlockedSignals blocked(served);
  FdCloser signals{signalfd(-1, &served, SFD_CLOEXEC)};
  if (signals.fd < 0) throw std::runtime_error("cannot create a signalfd");

  std::unique_ptr<std::FILE, FileCloser> log;
  std::mutex logMutex;  // pads record on the emulation's thread, one line at a time
  if (!options.logPath.empty()) {
    // The 'e' mode flag opens the log close-on-exec, so the command does not inherit it.
    log.reset(std::fopen(options.logPath.c_str(), "we"));
    if (!log) throw std::runtime_error("cannot open " + options.logPath + ": " + std::strerror(errno));
  }

  std::vector<std::shared_ptr<SimPad>> pads;
  // Locals are destroyed in reverse order, so the bus goes before the pads, the mutex and the log,
  // and no pad callback can write to a closed file or lock a destroyed mutex.
  SimUsbBus bus;  // after the log and the pads: it goes first
  EmulationRootGuard emulationRoot(bus.rootDir());
  for (const RunPad& wanted : options.pads) {
    auto pad = std::make_shared<SimPad>(*wanted.model);
    for (std::size_t k = 0; k < wanted.faults.size(); ++k) {
      pad->inject(wanted.faults[k].first, wanted.faults[k].second, wanted.faultCounts[k]);
    }
    for (const auto& [id, length] : wanted.shortReplies) pad->shortReply(id, length);
    if (log) {
      // Bus and address are captured by value, so each line names the place of its own pad.
      const std::uint8_t b = wanted.usb.bus, a = wanted.usb.address;
      std::FILE* f = log.get();
      pad->setEventSink([f, b, a, &logMutex](const Event& e) {
        std::lock_guard<std::mutex> lock(logMutex);
        std::fprintf(f, "%s\n", logLine(b, a, e).c_str());
        std::fflush(f);
      });
    }
    bus.addPad(pad, wanted.usb);
    pads.push_back(std::move(pad));
  }
  for (const RunOtherDevice& d : options.others) bus.addOtherDevice(d.vendorId, d.productId, d.bus, d.address, d.deviceClass);

  std::vector<std::string> env = emulationEnvironment(environ);  // with the testbed's UMOCKDEV_DIR
  std::vector<char*> envp;
  // envp and argv point into env and command, which must stay alive and unresized until
  // spawnCommand has run.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = options.command;
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Orphans of the command come to the launcher, so that it can wait for a daemon too.
  if (options.waitAll && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw std::runtime_error("cannot become a child subreaper");
  }
  const pid_t child = spawnCommand(argv.data(), envp.data(), blocked.old(), served, options.waitAll);
  if (child < 0) {
    // child holds the negated errno, e.g. -ENOENT when PATH has no such program.
    std::fprintf(stderr, "simpad-run: cannot run %s: %s\n", argv[0], std::strerror(static_cast<int>(-child)));
    return 127;
  }
  // A negative pid makes kill address the process group that spawnCommand created with ownGroup,
  // e.g. child 4321 gives -4321.
  const pid_t signalTarget = options.waitAll ? -child : child;

  int status = 0;
  bool commandDone = false;
  // Reaps what has ended; true when the launcher has nothing left to wait for.
  auto reap = [&](bool block) {
    for (;;) {
      int st = 0;
      const pid_t done = waitpid(-1, &st, block ? 0 : WNOHANG);
      if (done == child) {
        status = st;
        commandDone = true;
      }
      if (done > 0) continue;
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return true;  // ECHILD: no children at all
      return commandDone && !options.waitAll;
    }
  };
  for (;;) {
    signalfd_siginfo info{};
    // Several SIGCHLD signals can merge into one, which is why reap drains every ended child on
    // each read.
    const ssize_t n = ::read(signals.fd, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) {
      if (n < 0 && errno == EINTR) continue;
      // A failed read blocks here until every child has been reaped.
      reap(true);  // without the signalfd there is nothing left to serve
      break;
    }
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) {
      if (reap(false)) break;
    } else if (sig == SIGUSR1) {
      bus.trigger();
    } else if (sig == SIGUSR2) {
      for (std::size_t k = 0; k < pads.size(); ++k) {
        // options.pads and pads share indices, since the pads were built in option order.
        if (options.pads[k].unplugOnSignal) pads[k]->unplug();
      }
    } else {
      ::kill(signalTarget, sig);
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 + N, e.g. SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace simpad
