// main() for test programs that drive simulated pads over the emulated USB bus: the test
// process itself must run with the emulation preloaded.
#include <gtest/gtest.h>

#include "SimPreload.h"

int main(int argc, char** argv) {
  if (!simpad::preloadOrReport(argc, argv)) return 1;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
