// The base library's exception family: a message and a class, nothing more.
#pragma once

#include <stdexcept>
#include <string>

namespace quorb {

// Root of the family, so a handler for Exception receives every class declared below.
class Exception : public std::runtime_error {
public:
    Exception() : std::runtime_error("") {}
    explicit Exception(const std::string& msg) : std::runtime_error(msg) {}
};

// Declares a class whose only constructor forwards its message to Base. The macro is undefined
// after the list, so files that include this header never see it.
#define QUORB_EXCEPTION(Name, Base)                         \
    class Name : public Base {                              \
    public:                                                 \
        explicit Name(const std::string& msg) : Base(msg) {} \
    }

// Written out by hand because it also offers a constructor without a message, which the macro
// cannot produce.
class CmdLineError : public Exception {
public:
    CmdLineError() : Exception() {}
    explicit CmdLineError(const std::string& msg) : Exception(msg) {}
};

QUORB_EXCEPTION(InvalidArgument, Exception);
QUORB_EXCEPTION(FormatLimitExceeded, Exception);
QUORB_EXCEPTION(EncodingError, Exception);
QUORB_EXCEPTION(IOError, Exception);
// Derives from IOError, so a handler for IOError also receives end-of-data failures such as a
// short readFully.
QUORB_EXCEPTION(Eof, IOError);
QUORB_EXCEPTION(Overflow, Exception);
QUORB_EXCEPTION(NotImplemented, Exception);

#undef QUORB_EXCEPTION

}  // namespace quorb
