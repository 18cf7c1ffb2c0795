// A private directory under /tmp, removed with everything in it at the end of the test.
#pragma once

#include "../support/TestFiles.h"

#include <string>

class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("scribotinit-test.") {}

    std::string operator/(const std::string& name) const { return file(name); }
};
