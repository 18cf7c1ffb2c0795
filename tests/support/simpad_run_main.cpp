// simpad-run: runs a command with simulated pads on an emulated USB bus (see SimRun.h).
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimPreload.h"
#include "SimRun.h"

int main(int argc, char** argv) {
  try {
    // The bus's own hot-plug events are built from the emulated /sys: the launcher runs
    // under the emulation as well as the command.
    simpad::ensurePreloaded(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simpad-run: %s\n", e.what());
    return 1;
  }
  simpad::RunOptions options;
  try {
    options = simpad::parseRunOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "simpad-run: %s\n%s", e.what(), simpad::kRunUsage);
    return 2;
  }
  simpad::quietEmulationLogs(options.verbose);
  try {
    return simpad::runWithPads(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simpad-run: %s\n", e.what());
    return 1;
  }
}
