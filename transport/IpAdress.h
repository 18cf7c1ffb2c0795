// A parsed TCP address: scheme, host, port and an optional domain mask.
//
// Accepted texts (everything but the host is optional):
//   [scheme "://"] host ["/" bits] [":" port]
//   [scheme "://"] "[" IPv6 literal ["/" bits] "]" [":" port]
// A numeric host is kept in a fixed-width form: "010.001.002.003" for IPv4,
// eight groups of four lower-case hex digits for IPv6. A host name is kept as
// given and looked up only when a mask is written behind it. toString gives
// the host back in the form used for connecting and logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class IpAdress {
public:
    // Looks a host name up: 0 with the first IPv4 address (network order) in
    // `address`, or a getaddrinfo error code.
    using Resolver = int (*)(const char* name, uint8_t address[4]);

    IpAdress();
    // Parses the first `length` characters of `text`; length 0 takes the text
    // up to its NUL, and a null text counts as empty. Throws
    // std::runtime_error for a malformed numeric address or port.
    explicit IpAdress(const char* text, size_t length = 0);
    explicit IpAdress(const std::string& text);

    IpAdress(const IpAdress&) = default;
    IpAdress& operator=(const IpAdress&) = default;

    bool operator==(const IpAdress& other) const;
    bool operator!=(const IpAdress& other) const { return !(*this == other); }

    // The host for connecting and logging: a numeric host without leading
    // zeros in its groups ("10.1.0.200", "2001:db8:0:0:0:0:0:7"), a name
    // unchanged.
    std::string toString() const;
    void getText(std::string& out) const { out = toString(); }

    // scheme "://", "[", host, "/" mask, "]", ":" port, each part only when
    // present.
    void toFullText(std::string& out) const;

    const std::string& getHost() const { return m_host; }
    const std::string& getScheme() const { return m_scheme; }
    uint32_t getPort() const { return m_port; }
    bool isIPv6() const { return m_ipv6; }
    bool hasDomainMask() const { return m_mask >= 0; }
    // Leading address bits of the mask, -1 when there is none.
    int32_t getDomainMask() const { return m_mask; }
    bool isBroadcast() const { return m_broadcast; }

    // "http" sets port 80 and "https" port 443 (any case) while the port is 0.
    void setScheme(const std::string& scheme);
    void setExtraText(const std::string& text) { m_extra = text; }
    const std::string& getExtraText() const { return m_extra; }

    // The masked network address with the same mask and port. Throws
    // std::runtime_error "not a domain" without a mask.
    IpAdress getDomain() const;
    // The address with every host bit set, marked broadcast. Throws
    // std::runtime_error "not a domain" without a mask.
    IpAdress getBroadcast() const;

    // True when every character is a hex digit, "." or ":"; an empty text is
    // numeric.
    static bool isNumeric(const char* text, size_t length);
    static bool isNumeric(const std::string& text) { return isNumeric(text.data(), text.size()); }

    // Replaces the name lookup used for masked host names (null: the
    // system's resolver). Lets tests and fuzzers run without the network.
    static void setResolver(Resolver resolver);

private:
    void parse(const char* text, size_t length);
    void checkDomain(const char* text, size_t& n);
    void resolveAdress(const char* text, size_t n, std::string& out) const;
    void setHostName(const std::string& text);
    void maskDomainBits(std::string& text, bool ipv6) const;

    std::string m_host;
    std::string m_scheme;
    std::string m_extra;
    bool m_ipv6 = false;
    uint32_t m_port = 0;
    int32_t m_mask = -1;
    bool m_broadcast = false;
};

// Starts the socket layer once per process; safe from any thread.
void initSocketsOnce();
