/*
 * Turns address texts into IpAdress values and derives network and broadcast addresses from them.
 * parse splits the text in a fixed order: the scheme before "://", then the port after the last
 * ":" outside brackets, then a "/bits" mask (checkDomain), then the host (setHostName).
 * setHostName rewrites a numeric host into the fixed-width form. maskDomainBits, getDomain and
 * getBroadcast all read that form through readGroups. A host name is looked up as IPv4 only when a
 * mask follows it, through the resolver installed with setResolver or else getaddrinfo. Every
 * malformed numeric part is logged and thrown as std::runtime_error.
 */
#include "transport/IpAdress.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "QXJCShared/lprintf.h"
#include "quorb/TCPConnection.h"

namespace {

// Zero templates for the fixed-width forms; setHostName starts from the IPv6 one, and readGroups
// checks lengths against both.
constexpr char kZeroV4[] = "000.000.000.000";
constexpr char kZeroV6[] = "0000:0000:0000:0000:0000:0000:0000:0000";
constexpr size_t kV4Length = sizeof kZeroV4 - 1;  // 15
constexpr size_t kV6Length = sizeof kZeroV6 - 1;  // 39
constexpr uint32_t kMaxPort = 65535;

// Atomic, so setResolver on one thread and a lookup on another do not race on the pointer.
std::atomic<IpAdress::Resolver> g_resolver{nullptr};

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint32_t hexValue(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint32_t>(c - 'a' + 10);
    return static_cast<uint32_t>(c - 'A' + 10);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi over text[0, n): blanks, a sign, digits. Never reads past n and
// saturates instead of overflowing.
long long boundedAtoi(const char* text, size_t n) {
    // Once the value reaches 10^12, further digits are skipped, so the result stays below 10^13
    // and cannot overflow. Any such value is still far above kMaxPort or any mask width, so it is
    // rejected, not wrapped.
    constexpr long long kSaturated = 1000000000000LL;
    size_t i = 0;
    while (i < n && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    // Stops at the first non-digit, so "80x" gives 80, and text without digits gives 0.
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < kSaturated)
            value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Clamps a length to int, because the %*.*s width and precision are ints.
int logLength(size_t n) {
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int systemResolve(const char* name, uint8_t address[4]) {
    addrinfo* list = nullptr;
    // Null hints let getaddrinfo answer in any family; the loop below filters. With no IPv4 answer
    // the result is EAI_FAMILY.
    int rc = getaddrinfo(name, nullptr, nullptr, &list);
    if (rc != 0)
        return rc;
    // The host is kept in IPv4 form: take the first IPv4 answer, whatever
    // family the resolver lists first.
    rc = EAI_FAMILY;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::memcpy(address, &in->sin_addr, 4);
            rc = 0;
            break;
        }
    }
    freeaddrinfo(list);
    return rc;
}

std::string formatV4(const uint32_t octets[4]) {
    char text[32];
    std::snprintf(text, sizeof text, "%03u.%03u.%03u.%03u", octets[0] & 0xFF, octets[1] & 0xFF, octets[2] & 0xFF,
                  octets[3] & 0xFF);
    return text;
}

// The groups of a normalised host; false when a group is not what the form
// promises (a host name, or a damaged text).
bool readGroups(const std::string& host, bool ipv6, std::vector<uint32_t>& out) {
    // The stride counts the separator, so IPv4 group 2 starts at offset 8 and IPv6 group 2 at
    // offset 10. The length check below keeps every index inside the text.
    const size_t stride = ipv6 ? 5 : 4;
    const size_t digits = ipv6 ? 4 : 3;
    const size_t count = ipv6 ? 8 : 4;
    if (host.size() != (ipv6 ? kV6Length : kV4Length))
        return false;
    out.clear();
    for (size_t g = 0; g < count; ++g) {
        uint32_t value = 0;
        for (size_t i = 0; i < digits; ++i) {
            char c = host[g * stride + i];
            if (ipv6 ? !isHex(c) : !(c >= '0' && c <= '9'))
                return false;
            value = ipv6 ? value * 16 + hexValue(c) : value * 10 + static_cast<uint32_t>(c - '0');
        }
        out.push_back(value);
    }
    return true;
}

}  // namespace

void initSocketsOnce() {
    // A function-local static is initialised exactly once, even when several threads arrive at the
    // same time.
    static const int started = quorb::TCPConnection::initSockets();
    (void)started;
}

IpAdress::IpAdress() = default;

IpAdress::IpAdress(const char* text, size_t length) {
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    // A length of 0 means the text runs up to its NUL.
    parse(text, length != 0 ? length : std::strlen(text));
}

IpAdress::IpAdress(const std::string& text) {
    parse(text.data(), text.size());
}

bool IpAdress::operator==(const IpAdress& other) const {
    // Every field takes part, including the extra text and the broadcast flag.
    return m_host == other.m_host && m_scheme == other.m_scheme && m_extra == other.m_extra &&
           m_ipv6 == other.m_ipv6 && m_port == other.m_port && m_mask == other.m_mask &&
           m_broadcast == other.m_broadcast;
}

void IpAdress::setResolver(Resolver resolver) {
    g_resolver.store(resolver);
}

bool IpAdress::isNumeric(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (!isHex(text[i]) && text[i] != '.' && text[i] != ':')
            return false;
    }
    return true;
}

void IpAdress::setScheme(const std::string& scheme) {
    m_scheme = scheme;
    if (m_port != 0)
        return;
    std::string lower(scheme);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "http")
        m_port = 80;
    else if (lower == "https")
        m_port = 443;
}

void IpAdress::parse(const char* text, size_t n) {
    // The whole input is kept for the error messages, since text and n are cut down step by step.
    const char* const whole = text;
    const size_t wholeLength = n;

    // Scheme.
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/') {
            setScheme(std::string(text, i));
            text += i + 3;
            n -= i + 3;
            break;
        }
    }

    // Port: the last ":" that is not inside the brackets.
    for (size_t i = n; i > 0; --i) {
        const char c = text[i - 1];
        if (c == ']')
            break;
        if (c == ':') {
            const long long port = boundedAtoi(text + i, n - i);
            if (port < 0 || port > static_cast<long long>(kMaxPort)) {
                lprintf2("%s(%*.*s): illegal port number\n", "IpAdress", logLength(wholeLength), logLength(wholeLength),
                         whole);
                throw std::runtime_error("Bad port number");
            }
            m_port = static_cast<uint32_t>(port);
            n = i - 1;
            break;
        }
    }

    // Short-circuit: with n == 0, text[0] is never read.
    if (n == 0 || text[0] != '[') {
        checkDomain(text, n);
        std::string host;
        // Only a non-numeric host with a mask is resolved; any other host goes to setHostName as
        // written.
        if (hasDomainMask() && !isNumeric(text, n))
            resolveAdress(text, n, host);
        else
            host.assign(text, n);
        setHostName(host);
        return;
    }

    // Set before checkDomain, so the mask limit there is 128 rather than 32.
    m_ipv6 = true;
    size_t close = 0;
    // The last ']' closes the literal. text[0] is '[', so close == 0 can only mean no ']' was
    // found.
    for (size_t i = n; i > 0; --i) {
        if (text[i - 1] == ']') {
            close = i - 1;
            break;
        }
    }
    if (close == 0) {
        lprintf2("%s(%*.*s): misformed TCP V6 address\n", "IpAdress", logLength(wholeLength), logLength(wholeLength),
                 whole);
        throw std::runtime_error("Misformed V6 address");
    }
    // The inner part is what lies between the brackets; any "/bits" in it is taken off by
    // checkDomain.
    const char* inner = text + 1;
    size_t innerLength = close - 1;
    checkDomain(inner, innerLength);
    std::string host;
    if (hasDomainMask() && !isNumeric(inner, innerLength))
        resolveAdress(inner, innerLength, host);
    else
        host.assign(inner, innerLength);
    setHostName(host);
}

void IpAdress::checkDomain(const char* text, size_t& n) {
    // Only the last "/" counts. Without one, n and m_mask stay unchanged.
    for (size_t i = n; i > 0; --i) {
        if (text[i - 1] != '/')
            continue;
        const long long bits = boundedAtoi(text + i, n - i);
        // A negative width is logged and leaves no mask. A width of 32 (128 for IPv6) or more
        // leaves no mask without a message. n always loses the "/" and what follows it.
        if (bits < 0) {
            lprintf2("%s(%*.*s) illegal domain mask\n", "checkDomain", logLength(n), logLength(n), text);
            m_mask = -1;
        } else if (bits >= (m_ipv6 ? 128 : 32)) {
            m_mask = -1;
        } else {
            m_mask = static_cast<int32_t>(bits);
        }
        n = i - 1;
        return;
    }
}

void IpAdress::resolveAdress(const char* text, size_t n, std::string& out) const {
    // The name is written to out first, so a failed lookup leaves the host as given.
    out.assign(text, n);
    if (isNumeric(out))
        return;
    // The socket layer is started before any lookup, whichever resolver runs.
    initSocketsOnce();
    Resolver resolver = g_resolver.load();
    uint8_t address[4] = {0, 0, 0, 0};
    const int rc = resolver != nullptr ? resolver(out.c_str(), address) : systemResolve(out.c_str(), address);
    if (rc != 0) {
        lprintf3("%s(): %*.*s --> Error %d, 0x%x\n", "resolveAdress", logLength(n), logLength(n), text, rc,
                 static_cast<unsigned>(rc));
        return;
    }
    const uint32_t octets[4] = {address[0], address[1], address[2], address[3]};
    const std::string dotted = formatV4(octets);
    lprintf3("%s(): %*.*s --> %s\n", "resolveAdress", logLength(n), logLength(n), text, dotted.c_str());
    // On success the name becomes the dotted fixed-width form, which setHostName then parses as
    // IPv4.
    out = dotted;
}

void IpAdress::setHostName(const std::string& text) {
    if (!isNumeric(text)) {
        m_host = text;
        return;
    }

    // A numeric host with no colon is IPv4. Inside brackets that is rejected.
    if (text.find(':') == std::string::npos) {
        if (m_ipv6) {
            lprintf2("%s(%s): wrong IP/V4 Address\n", "setHostName", text.c_str());
            throw std::runtime_error("Bad IP/V4 address");
        }
        uint32_t octets[4] = {0, 0, 0, 0};
        size_t count = 0;
        uint32_t value = 0;
        bool hasDigits = false;
        // A fifth group throws before anything is written past octets[3].
        auto push = [&]() {
            if (count == 4) {
                lprintf2("%s(%s): illegal IP V4 address\n", "setHostName", text.c_str());
                throw std::runtime_error("Bad IP/V4 address");
            }
            octets[count++] = value;  // written modulo 256; unsigned wrap keeps that exact
            value = 0;
            hasDigits = false;
        };
        for (char c : text) {
            if (c == '.') {
                push();
            } else if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<uint32_t>(c - '0');
                hasDigits = true;
            } else {
                // A hex letter: numeric by the test above, but no decimal octet.
                lprintf2("%s(%s): illegal IP V4 address\n", "setHostName", text.c_str());
                throw std::runtime_error("Bad IP/V4 address");
            }
        }
        // After a trailing "." no group is pending, so no extra octet is added.
        if (hasDigits)
            push();
        m_host = formatV4(octets);
        return;
    }

    if (!m_ipv6) {
        lprintf2("%s(%s): wrong IP/V6 Address\n", "setHostName", text.c_str());
        throw std::runtime_error("Bad IP/V6 address");
    }
    auto illegal = [&]() {
        lprintf2("%s(%s): illegal IP V6 address\n", "setHostName", text.c_str());
        throw std::runtime_error("Bad IP/V6 address");
    };
    std::vector<uint32_t> groups;
    // gap holds how many groups came before the last "::"; -1 means there is none.
    long gap = -1;
    uint32_t value = 0;
    size_t digits = 0;
    bool previousColon = false;
    for (char c : text) {
        if (c == ':') {
            if (digits > 0) {
                groups.push_back(value);
                value = 0;
                digits = 0;
            }
            if (previousColon)
                gap = static_cast<long>(groups.size());
            previousColon = true;
        } else if (isHex(c)) {
            value = value * 16 + hexValue(c);
            if (value > 0xFFFF)
                illegal();  // would not fit its four digits
            ++digits;
            previousColon = false;
        } else {
            illegal();  // dotted parts have no place in the hex form
        }
        // Checked on every character, so groups never holds more than nine entries.
        if (groups.size() > 8)
            illegal();
    }
    if (digits > 0)
        groups.push_back(value);

    // Each group is written at offset 5 * slot into the zero template. Slots that are not written
    // stay "0000", so text without "::" is padded at the end.
    std::string result(kZeroV6);
    size_t position = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        // At the "::" the write position jumps so the remaining groups end in slot 7. For
        // "2001:db8::7", gap is 2, behind is 1, and group 7 goes to offset 35. A gap at the very
        // end is never reached here and leaves the zeros in place.
        if (gap >= 0 && i == static_cast<size_t>(gap)) {
            const size_t behind = groups.size() - i;
            // More groups than fit would move the tail over the head.
            if (behind > 8 || 5 * (8 - behind) < position)
                illegal();
            position = 5 * (8 - behind);
        }
        if (position + 4 > kV6Length)
            illegal();
        char group[8];
        std::snprintf(group, sizeof group, "%04x", groups[i]);
        result.replace(position, 4, group, 4);
        position += 5;
    }
    // The IPv6 host is stored with every bit behind the mask cleared. The IPv4 path stores it
    // unmasked.
    maskDomainBits(result, true);
    m_host = result;
}

void IpAdress::maskDomainBits(std::string& text, bool ipv6) const {
    if (m_mask < 0)
        return;
    const int width = ipv6 ? 16 : 8;
    const size_t stride = ipv6 ? 5 : 4;
    const size_t digits = ipv6 ? 4 : 3;
    const size_t count = ipv6 ? 8 : 4;
    auto fail = [&]() {
        lprintf2("%s(%s): illegal Domain Mask (%d)\n", "maskDomainBits", text.c_str(), static_cast<int>(m_mask));
        throw std::runtime_error(ipv6 ? "Bad IP/V6 Domain mask" : "Bad IP/V4 Domain mask");
    };
    std::vector<uint32_t> groups;
    if (!readGroups(text, ipv6, groups))
        fail();
    size_t index = static_cast<size_t>(m_mask / width);
    const int kept = m_mask % width;
    if (kept != 0) {
        if (index >= count)
            fail();
        const uint32_t all = (1u << width) - 1;
        const uint32_t keep = (all << (width - kept)) & all;
        groups[index] &= keep;
        ++index;
    }
    for (size_t i = index; i < count; ++i)
        groups[i] = 0;
    for (size_t i = 0; i < count; ++i) {
        char group[8];
        // Written back in place with the same width, so the text keeps its fixed-width length.
        std::snprintf(group, sizeof group, ipv6 ? "%04x" : "%03u", groups[i]);
        text.replace(stride * i, digits, group, digits);
    }
}

std::string IpAdress::toString() const {
    if (!isNumeric(m_host))
        return m_host;
    std::string out;
    out.reserve(m_host.size());
    size_t i = 0;
    while (i < m_host.size()) {
        if (m_host[i] == '.' || m_host[i] == ':') {
            out += m_host[i++];
            continue;
        }
        size_t end = i;
        while (end < m_host.size() && m_host[end] != '.' && m_host[end] != ':')
            ++end;
        size_t first = i;
        while (first < end && m_host[first] == '0')
            ++first;
        if (first == end)
            out += '0';
        else
            out.append(m_host, first, end - first);
        i = end;
    }
    return out;
}

void IpAdress::toFullText(std::string& out) const {
    out.clear();
    if (!m_scheme.empty())
        out += m_scheme + "://";
    // The mask goes inside the brackets, where parse looks for it in a bracketed host.
    if (m_ipv6)
        out += '[';
    out += m_host;
    if (hasDomainMask())
        out += "/" + std::to_string(m_mask);
    if (m_ipv6)
        out += ']';
    if (m_port != 0)
        out += ":" + std::to_string(m_port);
}

IpAdress IpAdress::getDomain() const {
    if (!hasDomainMask()) {
        lprintf2("%s(%s): not a Domain\n", "getDomain", toString().c_str());
        throw std::runtime_error("not a domain");
    }
    // The result is built as text and parsed again. The port is always written (":0" parses as 0);
    // the scheme and extra text are not carried over.
    std::string masked(m_host);
    maskDomainBits(masked, m_ipv6);
    std::string text = masked + "/" + std::to_string(m_mask);
    if (m_ipv6)
        text = "[" + text + "]";
    text += ":" + std::to_string(m_port);
    return IpAdress(text);
}

IpAdress IpAdress::getBroadcast() const {
    std::vector<uint32_t> groups;
    if (!hasDomainMask() || !readGroups(m_host, m_ipv6, groups)) {
        lprintf2("%s(%s): not a Domain\n", "getBroadcast", toString().c_str());
        throw std::runtime_error("not a domain");
    }
    const int width = m_ipv6 ? 16 : 8;
    const uint32_t all = (1u << width) - 1;
    for (size_t i = groups.size(); i > 0; --i) {
        const int first = width * static_cast<int>(i - 1);
        if (first >= m_mask) {
            groups[i - 1] = all;  // wholly behind the mask
        } else if (first + width > m_mask) {
            groups[i - 1] |= all >> (m_mask % width);  // the group holding the boundary
        } else {
            break;
        }
    }
    std::string text;
    // IPv6 is written with all eight groups in full, and no "/bits" is added, so the new address
    // has no mask.
    if (m_ipv6) {
        text = "[";
        for (size_t i = 0; i < groups.size(); ++i) {
            char group[8];
            std::snprintf(group, sizeof group, "%s%04x", i == 0 ? "" : ":", groups[i]);
            text += group;
        }
        text += "]";
    } else {
        const uint32_t octets[4] = {groups[0], groups[1], groups[2], groups[3]};
        text = formatV4(octets);
    }
    text += ":" + std::to_string(m_port);
    IpAdress broadcast(text);
    // Set after parsing, because parse never sets the flag.
    broadcast.m_broadcast = true;
    return broadcast;
}
