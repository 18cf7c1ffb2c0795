// The pad search: open and initialise a pad within a number of tries, report its model,
// clear its display on request and hand its USB device node to a group.
#pragma once

#include "initialiser/Context.h"

#include <functional>
#include <memory>
#include <string>

namespace scribotinit {

// What the search needs of one opened pad.
class Pad {
public:
    virtual ~Pad() = default;
    virtual bool isValid() = 0;
    virtual void queryPadState() = 0;
    virtual void getModelName(std::string& name) = 0;
    virtual void clearLcd() = 0;
    // 0 and the link's device name ("dev_bus_%x_%x" for USB), or non-zero.
    virtual int getDevicePath(std::string& path) = 0;
};

// Opens (and initialises) the pad at `path` and `port` for one attempt. May throw
// std::runtime_error; a null result counts as a pad that did not answer.
using PadOpener = std::function<std::unique_ptr<Pad>(const char* path, int port)>;

// "dev_bus_%03x_%03x": the device path of the pad at a USB bus and device number.
std::string usbDevicePath(int bus, int device);

// The two nodes a USB device name may stand for: "/dev/bus/usb/%03d/%03d" and
// "/dev/bus/usb/%x/%x". False when the name is not of the "dev_bus_%x_%x" form.
bool usbNodeCandidates(const std::string& deviceName, std::string& padded, std::string& plain);

class PadSearch {
public:
    PadSearch(Context& context, PadOpener opener) : context_(context), opener_(std::move(opener)) {}

    // Path "" with port -1: the first pad found; a usbDevicePath with port 0: the pad at
    // that place. True when a pad answered, whatever happened after that.
    bool findPad(const char* path, int port);

    // Gives the pad's device node to the group of the settings (group id >= 0).
    void changeNodeGroup(Pad& pad);

private:
    bool search(const char* path, int port);
    void announce(const char* path, int attempt, int tries);
    void afterFailedAttempt();
    void reportFound(Pad& pad);

    Context& context_;
    PadOpener opener_;
};

}  // namespace scribotinit
