// Running code under the USB emulation: the emulation's preload library must be in the
// process from its start, so a test program re-executes itself with it.
#pragma once

#include <string>
#include <vector>

namespace simpad {

inline constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

// True when the preload library is in LD_PRELOAD.
bool emulationPreloaded();

// Call first in main(): re-executes the program with the preload library (and the
// AddressSanitizer option it needs) unless it already runs so. Returns when preloaded.
// Listing the tests (--gtest_list_tests) is left alone, so that test discovery needs no
// emulation. Throws std::runtime_error when the re-execution fails.
void ensurePreloaded(int argc, char** argv);

// ensurePreloaded for a main(): a failure is reported on standard error and gives false.
bool preloadOrReport(int argc, char** argv);

// `value` with `item` added to a ':'-separated list unless it is in it already.
std::string withListItem(const char* value, const std::string& item);

// The environment `env` (NAME=value entries) changed for a child that runs under the
// emulation: the preload library added to LD_PRELOAD and verify_asan_link_order=0 to
// ASAN_OPTIONS (an instrumented child would otherwise refuse the preload).
std::vector<std::string> emulationEnvironment(const char* const* env);

}  // namespace simpad
