// main() for test programs that drive simulated pads over the emulated USB bus: the test
// process itself must run with the emulation preloaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#include "SimPreload.h"

int main(int argc, char** argv) {
  try {
    simpad::ensurePreloaded(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
