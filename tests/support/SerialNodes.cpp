/*
 * Gives serial tests pseudo-terminals and /dev/<name> nodes that lead to them, visible only to the
 * thread that makes them. The first call to ensurePrivateDev moves the calling thread into its own
 * mount namespace, lays a tmpfs over /dev and rebuilds /dev in it from the original, leaving out
 * names that look like real serial ports. The outcome is kept process-wide in NamespaceState under
 * a mutex: a success belongs to the thread that got it, and a failure is returned again on later
 * calls without another try. A SerialNode checks its path, makes sure of that namespace, then
 * binds its target over an empty file at the path. Pty opens a raw, close-on-exec terminal pair
 * whose path is the usual target.
 */
#include "SerialNodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace simpad {
namespace {

// Reads errno at call time, so it must run before anything else that can change errno.
std::string errorText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Leaves -1 behind, so a second close of the same member does nothing.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The kernel's id for this thread, not the process id: the namespace is held by one thread, so
// ownership is checked per thread.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A prefix followed by at least one character, all of them digits: "ttyS0" and "ttyUSB12" match;
// "ttyS" and "ttySx" do not.
bool isRealSerialPort(const std::string& name) {
  for (const char* prefix : {"ttyS", "cua", "ttyUSB", "ttyACM", "ttyAMA"}) {
    const std::size_t n = std::strlen(prefix);
    if (name.size() > n && name.compare(0, n, prefix) == 0 &&
        name.find_first_not_of("0123456789", n) == std::string::npos)
      return true;
  }
  return false;
}

// Recreates one entry of the original /dev (open as `oldDev`) in the new one.
void rebind(int oldDev, const std::string& name) {
  struct stat st;
  // Does not follow symlinks, so a link is copied as a link. An entry that is gone by now is
  // skipped.
  if (::fstatat(oldDev, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const std::string target = "/dev/" + name;
  // If the old /dev has no pts/ptmx, or the link cannot be made, ptmx is bound below like any
  // other entry.
  if (name == "ptmx") {
    // A bound ptmx cannot find its pts instance; the one inside pts can.
    struct stat inner;
    if (::fstatat(oldDev, "pts/ptmx", &inner, 0) == 0 && ::symlink("pts/ptmx", target.c_str()) == 0) return;
  }
  if (S_ISLNK(st.st_mode)) {
    char link[4096];
    // readlinkat writes no terminator, so one byte is kept free for it. An empty or failed read
    // makes no link.
    const ssize_t n = ::readlinkat(oldDev, name.c_str(), link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      (void)::symlink(link, target.c_str());
    }
    return;
  }
  // A bind mount needs a mount point of the same kind: a directory for a directory, and an empty
  // file for a device or any other node. O_EXCL leaves a name that already exists alone.
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(target.c_str(), 0755) != 0) return;
  } else {
    const int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::close(fd);
  }
  // The path /dev now shows the tmpfs, so the original entry is reached through the open
  // descriptor. MS_REC brings submounts such as pts along. A failed bind leaves only the empty
  // mount point.
  const std::string source = "/proc/self/fd/" + std::to_string(oldDev) + "/" + name;
  (void)::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
}

// done and thread are set together on success. error is set on the first failure, and a set error
// stops any later attempt.
struct NamespaceState {
  std::mutex mutex;
  bool done = false;
  pid_t thread = 0;
  std::string error;  // why it cannot be done; set once
};

// A function-local static, built on first use; its initialisation is thread-safe under C++11 and
// later.
NamespaceState& state() {
  static NamespaceState s;
  return s;
}

// Makes the private /dev for the calling thread once; the reason when it cannot.
std::string ensurePrivateDev() {
  NamespaceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The mounts exist only for the thread that made them, so any other thread is refused even after
  // success.
  if (s.done) return s.thread == threadId() ? std::string() : "serial nodes belong to another thread";
  if (!s.error.empty()) return s.error;
  // Assigning and returning s.error stores the reason, so every later call fails the same way.
  if (::geteuid() != 0) return s.error = "serial nodes need root (a private mount namespace)";
  if (::unshare(CLONE_NEWNS) != 0) return s.error = errorText("unshare(CLONE_NEWNS)");
  // Before any mount: nothing done from here on may propagate back to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return s.error = errorText("mount --make-rprivate /");
  // Opened before the tmpfs covers /dev: after that, this descriptor is the only way into the
  // original directory.
  int oldDev = ::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (oldDev < 0) return s.error = errorText("open(/dev)");
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
    s.error = errorText("mount tmpfs on /dev");
    closeFd(oldDev);
    return s.error;
  }
  // closedir closes the descriptor it lists, so a duplicate is listed. oldDev stays open for
  // rebind's *at calls and its /proc/self/fd path.
  const int listing = ::dup(oldDev);
  if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // Real serial ports get no entry at all in the private /dev.
      if (name == "." || name == ".." || isRealSerialPort(name)) continue;
      rebind(oldDev, name);
    }
    ::closedir(dir);
  } else if (listing >= 0) {
    ::close(listing);
  }
  closeFd(oldDev);
  s.done = true;
  s.thread = threadId();
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Pty

Pty::Pty() {
  // openpty takes no length for the name buffer.
  char name[256] = {};
  if (::openpty(&master_, &terminal_, name, nullptr, nullptr) != 0) throw std::runtime_error(errorText("openpty"));
  path_ = name;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // cfmakeraw turns off echo and line editing. CLOCAL makes the line ignore the modem control
  // lines. If the attributes cannot be read, the terminal keeps its defaults.
  termios raw;
  if (::tcgetattr(terminal_, &raw) == 0) {
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL;
    ::tcsetattr(terminal_, TCSANOW, &raw);
  }
}

// An end already closed by closeMaster or closeTerminal is -1 here and is skipped.
Pty::~Pty() {
  closeFd(terminal_);
  closeFd(master_);
}

void Pty::closeMaster() { closeFd(master_); }

void Pty::closeTerminal() { closeFd(terminal_); }

// ---------------------------------------------------------------------------
// SerialNode

std::string SerialNode::unavailableReason() { return ensurePrivateDev(); }

// The path must be "/dev/" plus a name with no further '/': "/dev/ttyS0" passes, while
// "/dev/pts/3" and "/dev/" throw. The check runs before ensurePrivateDev, so a bad path never
// creates the namespace.
SerialNode::SerialNode(const std::string& nodePath, const std::string& target) {
  // Only directly in the private /dev: a node anywhere else would land on the host.
  if (nodePath.rfind("/dev/", 0) != 0 || nodePath.find('/', 5) != std::string::npos || nodePath.size() <= 5)
    throw std::invalid_argument("SerialNode: not a /dev/<name> path: " + nodePath);
  const std::string reason = ensurePrivateDev();
  if (!reason.empty()) throw std::runtime_error("SerialNode: " + reason);
  // With O_EXCL, a second node at the same path throws instead of binding over the first.
  const int fd = ::open(nodePath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(errorText("SerialNode: create " + nodePath));
  ::close(fd);
  if (::mount(target.c_str(), nodePath.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    // The message is built before unlink can change errno.
    const std::string what = errorText("SerialNode: bind " + target + " on " + nodePath);
    ::unlink(nodePath.c_str());
    throw std::runtime_error(what);
  }
  // path_ is set only on success. A constructor that throws runs no destructor, and on a failed
  // bind the file is removed above.
  path_ = nodePath;
}

// MNT_DETACH detaches the bind even while a port is still open on it, and unlink then removes the
// empty file below.
SerialNode::~SerialNode() {
  ::umount2(path_.c_str(), MNT_DETACH);
  ::unlink(path_.c_str());
}

}  // namespace simpad
