/*
 * Makes a test program run under the USB emulation's preload library. ensurePreloaded re-executes
 * the running binary with LD_PRELOAD and ASAN_OPTIONS extended, and an environment marker stops a
 * second attempt. emulationEnvironment builds the same two entries for a child's environment.
 * withOption makes the list edits and matches whole items only.
 */
#include "SimPreload.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace simpad {
namespace {

constexpr const char* kAsanOption = "verify_asan_link_order=0";
constexpr const char* kReexecMarker = "SIMPAD_REEXEC";

// Splits on the separator and compares each item whole, so "a:bc" does not contain "b".
bool listContains(const char* list, const std::string& item, char separator) {
  if (!list) return false;
  const std::string s = list;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(separator, start);
    if (end == std::string::npos) end = s.size();
    if (s.compare(start, end - start, item) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A null or empty list gives the item alone. Otherwise the item is appended, e.g. "detect_leaks=1"
// becomes "detect_leaks=1:verify_asan_link_order=0".
std::string withOption(const char* value, const std::string& item, char separator) {
  if (listContains(value, item, separator)) return value;
  if (!value || !*value) return item;
  return std::string(value) + separator + item;
}

}  // namespace

bool emulationPreloaded() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload.so") != nullptr;
}

std::string withListItem(const char* value, const std::string& item) { return withOption(value, item, ':'); }

std::vector<std::string> emulationEnvironment(const char* const* env) {
  std::vector<std::string> out;
  const char* preload = nullptr;
  const char* asan = nullptr;
  // LD_PRELOAD and ASAN_OPTIONS are taken out of place and appended last, each exactly once, even
  // when they were absent.
  for (const char* const* e = env; e && *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) {
      preload = *e + 11;
    } else if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
      asan = *e + 13;
    } else {
      out.emplace_back(*e);
    }
  }
  out.push_back("LD_PRELOAD=" + withOption(preload, kPreloadLibrary, ':'));
  out.push_back("ASAN_OPTIONS=" + withOption(asan, kAsanOption, ':'));
  return out;
}

void ensurePreloaded(int argc, char** argv) {
  if (emulationPreloaded()) {
    unsetenv(kReexecMarker);  // children start afresh
    return;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return;
  }
  // The marker is set only just before execv, so seeing it here means the re-executed program
  // still lacks the library.
  if (std::getenv(kReexecMarker)) {
    throw std::runtime_error("re-executed, but LD_PRELOAD still lacks the USB emulation");
  }
  setenv("LD_PRELOAD", withOption(std::getenv("LD_PRELOAD"), kPreloadLibrary, ':').c_str(), 1);
  setenv("ASAN_OPTIONS", withOption(std::getenv("ASAN_OPTIONS"), kAsanOption, ':').c_str(), 1);
  setenv(kReexecMarker, "1", 1);
  // On success execv does not return, and the program restarts with the same argv.
  execv("/proc/self/exe", argv);
  throw std::runtime_error(std::string("cannot re-execute under the USB emulation: ") + std::strerror(errno));
}

bool preloadOrReport(int argc, char** argv) {
  try {
    ensurePreloaded(argc, argv);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
}

}  // namespace simpad
