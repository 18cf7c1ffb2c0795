/*
 * Walks a null-terminated argument vector with a single cursor. Each request reads the slot under
 * the cursor and moves past it only when it delivers, so at the end the cursor rests on the
 * terminating null. Missing or malformed input throws CmdLineError.
 */
#include "quorb/CmdLine.h"

#include "quorb/Exception.h"

#include <cerrno>
#include <cstdlib>

namespace quorb {

namespace {
// Shared end-of-list slot of every default-constructed scanner; never written.
char* emptyList[] = {nullptr};
}  // namespace

CmdLine::CmdLine() : cursor_(emptyList) {}

// A null argv acts like the empty list, so every later dereference of the cursor reads a valid
// slot.
CmdLine::CmdLine(char** argv) : cursor_(argv != nullptr ? argv : emptyList) {}

CmdLine::~CmdLine() = default;

char* CmdLine::next() {
    char* arg = *cursor_;
    if (arg != nullptr) {
        ++cursor_;
    }
    return arg;
}

char* CmdLine::nextOption() {
    char* arg = *cursor_;
    if (arg == nullptr || arg[0] != '-') {
        return nullptr;
    }
    ++cursor_;
    return arg;
}

bool CmdLine::hasNext() const { return *cursor_ != nullptr; }

char* CmdLine::nextRequired() {
    if (*cursor_ == nullptr) {
        throw CmdLineError("missing argument");
    }
    return *cursor_++;
}

char** CmdLine::remainingRequired() const {
    if (*cursor_ == nullptr) {
        throw CmdLineError("missing argument");
    }
    return cursor_;
}

long CmdLine::parseInt(const char* text, long min, long max) {
    if (text == nullptr) {
        throw CmdLineError("invalid integer");
    }
    // strtol sets errno on overflow but never clears it, so a stale value is reset first.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // end == text rejects input without digits, and *end rejects trailing text such as "12x".
    const bool valid = errno == 0 && end != text && *end == '\0' && min <= value && value <= max;
    if (!valid) {
        throw CmdLineError("invalid integer");
    }
    return value;
}

long CmdLine::nextInt(long min, long max) { return parseInt(nextRequired(), min, max); }

void CmdLine::expectEnd() const {
    if (*cursor_ != nullptr) {
        throw CmdLineError("too many arguments");
    }
}

void CmdLine::setPosition(char** position) { cursor_ = position != nullptr ? position : emptyList; }

char** CmdLine::position() const { return cursor_; }

}  // namespace quorb
