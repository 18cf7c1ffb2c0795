// The search's way to a real pad: one WQXDevice per attempt.
#pragma once

#include "initialiser/PadSearch.h"

#include <memory>

namespace scribotinit {

// Builds a default configuration and a WQXDevice (path, port, that configuration, intent
// 3: leave the pad's settings alone, no sample sink). Exceptions of the device pass.
std::unique_ptr<Pad> openPadDevice(const char* path, int port);

}  // namespace scribotinit
