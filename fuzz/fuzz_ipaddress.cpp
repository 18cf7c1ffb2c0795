// Address texts through the parser; whatever it accepts must be consistent:
// a numeric host has its fixed width, the port and mask are in range, and a
// numeric host survives a round trip through its full and display texts.
#include "transport/IpAdress.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// No name lookups here: a fuzzer must not reach the network.
int noResolve(const char* name, uint8_t address[4]) {
    if (std::string(name) != "padhost")
        return -2;  // EAI_NONAME
    address[0] = 192;
    address[1] = 0;
    address[2] = 2;
    address[3] = 1;
    return 0;
}

void check(bool ok) {
    if (!ok)
        std::abort();
}

void inspect(const IpAdress& a) {
    check(a.getPort() <= 65535);
    check(a.getDomainMask() >= -1 && a.getDomainMask() < (a.isIPv6() ? 128 : 32));
    const std::string display = a.toString();
    std::string full;
    a.toFullText(full);
    if (!IpAdress::isNumeric(a.getHost()))
        return;
    check(a.getHost().size() == (a.isIPv6() ? 39u : 15u));
    check(display.size() <= a.getHost().size());

    const IpAdress again(full);
    check(again.getHost() == a.getHost());
    check(again.isIPv6() == a.isIPv6());
    check(again.getDomainMask() == a.getDomainMask());
    check(again.getScheme() == a.getScheme());

    const IpAdress fromDisplay(a.isIPv6() ? "[" + display + "]" : display);
    check(fromDisplay.getHost() == a.getHost() || a.hasDomainMask());

    if (a.hasDomainMask()) {
        const IpAdress domain = a.getDomain();
        check(domain.getDomainMask() == a.getDomainMask());
        const IpAdress broadcast = a.getBroadcast();
        check(broadcast.isBroadcast());
        check(broadcast.getHost().size() == a.getHost().size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = (IpAdress::setResolver(&noResolve), true);
    (void)once;
    if (size == 0 || size > 512)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    try {
        // The explicit length: the text need not end with a NUL.
        inspect(IpAdress(text, size));
    } catch (const std::runtime_error&) {
    }
    try {
        // The NUL-terminated form stops at the first NUL.
        inspect(IpAdress(std::string(text, size).c_str()));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
