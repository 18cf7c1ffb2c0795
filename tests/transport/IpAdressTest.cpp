/*
 * Table-driven checks of IpAdress parsing: texts that must parse, with their accessors compared to
 * expected fields, and texts that must throw a given message. Further tests cover explicit-length
 * input, rejection log lines, the name resolver hook used for masked names, full-text round trips
 * with copy and equality, domain and broadcast derivation, and isNumeric. The resolver hook is
 * process-wide, so the fixture that sets it clears it after each test.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "LogCapture.h"
#include "transport/IpAdress.h"

namespace {

// One accepted input. host is the stored form, with zero-padded IPv4 octets or eight four-digit
// IPv6 groups. display is what toString and getText return. mask is -1 when no mask is kept.
// scheme keeps its written case.
struct Valid {
    const char* text;
    const char* host;
    const char* display;
    uint32_t port;
    int32_t mask;
    bool ipv6;
    const char* scheme;
};

// Lets gtest name a failing row by its input text.
std::ostream& operator<<(std::ostream& out, const Valid& v) {
    return out << '"' << v.text << '"';
}

class IpAdressValid : public ::testing::TestWithParam<Valid> {};

TEST_P(IpAdressValid, ParsesIntoItsParts) {
    const Valid& v = GetParam();
    IpAdress a(v.text);
    EXPECT_EQ(a.getHost(), v.host);
    EXPECT_EQ(a.toString(), v.display);
    EXPECT_EQ(a.getPort(), v.port);
    EXPECT_EQ(a.getDomainMask(), v.mask);
    // hasDomainMask must agree with the sign of getDomainMask, so -1 means no mask.
    EXPECT_EQ(a.hasDomainMask(), v.mask >= 0);
    EXPECT_EQ(a.isIPv6(), v.ipv6);
    EXPECT_EQ(a.getScheme(), v.scheme);
    EXPECT_FALSE(a.isBroadcast());
    std::string text;
    a.getText(text);
    EXPECT_EQ(text, v.display);
}

const char* const kV6Loopback = "0000:0000:0000:0000:0000:0000:0000:0001";

// Rows worth tracing: octet 300 becomes 44 (300 - 256), a missing fourth octet becomes 0, and a
// trailing dot or colon is ignored. /32, /128 and a negative mask keep no mask, while /0 is kept.
// http and https in any case give 80 and 443, but tcp gives no port. An IPv6 mask clears host
// bits, so /68 leaves f000 in the fifth group.
INSTANTIATE_TEST_SUITE_P(
    Table, IpAdressValid,
    ::testing::Values(
        Valid{"10.1.2.3", "010.001.002.003", "10.1.2.3", 0, -1, false, ""},
        Valid{"010.001.000.200:4000", "010.001.000.200", "10.1.0.200", 4000, -1, false, ""},
        Valid{"https://10.0.0.7", "010.000.000.007", "10.0.0.7", 443, -1, false, "https"},
        Valid{"HTTP://10.0.0.7", "010.000.000.007", "10.0.0.7", 80, -1, false, "HTTP"},
        Valid{"http://10.0.0.7:8080", "010.000.000.007", "10.0.0.7", 8080, -1, false, "http"},
        Valid{"tcp://127.0.0.1:0", "127.000.000.001", "127.0.0.1", 0, -1, false, "tcp"},
        Valid{"10.0.0.7/24:2000", "010.000.000.007", "10.0.0.7", 2000, 24, false, ""},
        Valid{"10.0.0.7/0", "010.000.000.007", "10.0.0.7", 0, 0, false, ""},
        Valid{"10.0.0.7/32", "010.000.000.007", "10.0.0.7", 0, -1, false, ""},
        Valid{"10.0.0.7/-3", "010.000.000.007", "10.0.0.7", 0, -1, false, ""},
        Valid{"300.1.1.1", "044.001.001.001", "44.1.1.1", 0, -1, false, ""},
        Valid{"1.2.3", "001.002.003.000", "1.2.3.0", 0, -1, false, ""},
        Valid{"1.2.3.4.", "001.002.003.004", "1.2.3.4", 0, -1, false, ""},
        Valid{"", "000.000.000.000", "0.0.0.0", 0, -1, false, ""},
        Valid{"10.0.0.7:", "010.000.000.007", "10.0.0.7", 0, -1, false, ""},
        Valid{"10.0.0.7:65535", "010.000.000.007", "10.0.0.7", 65535, -1, false, ""},
        Valid{"padhost:4000", "padhost", "padhost", 4000, -1, false, ""},
        Valid{"[::1]", kV6Loopback, "0:0:0:0:0:0:0:1", 0, -1, true, ""},
        Valid{"[::1]:5000", kV6Loopback, "0:0:0:0:0:0:0:1", 5000, -1, true, ""},
        Valid{"[::]", "0000:0000:0000:0000:0000:0000:0000:0000", "0:0:0:0:0:0:0:0", 0, -1, true, ""},
        Valid{"[1::]", "0001:0000:0000:0000:0000:0000:0000:0000", "1:0:0:0:0:0:0:0", 0, -1, true, ""},
        Valid{"[1:2:3:4:5:6:7:8]", "0001:0002:0003:0004:0005:0006:0007:0008", "1:2:3:4:5:6:7:8", 0, -1, true, ""},
        Valid{"[FE80::A:b]", "fe80:0000:0000:0000:0000:0000:000a:000b", "fe80:0:0:0:0:0:a:b", 0, -1, true, ""},
        Valid{"[2001:db8::7/64]:5000", "2001:0db8:0000:0000:0000:0000:0000:0000", "2001:db8:0:0:0:0:0:0", 5000, 64,
              true, ""},
        Valid{"[ffff:ffff:ffff:ffff:ffff::/68]", "ffff:ffff:ffff:ffff:f000:0000:0000:0000", "ffff:ffff:ffff:ffff:f000:0:0:0",
              0, 68, true, ""},
        Valid{"[::1/128]", kV6Loopback, "0:0:0:0:0:0:0:1", 0, -1, true, ""},
        Valid{"https://[2001:db8::7]", "2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8:0:0:0:0:0:7", 443, -1, true,
              "https"}));

struct Invalid {
    const char* text;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const Invalid& v) {
    return out << '"' << v.text << '"';
}

class IpAdressInvalid : public ::testing::TestWithParam<Invalid> {};

// Only std::runtime_error is caught, so any other exception type fails the test. A text that
// parses reaches FAIL with its host.
TEST_P(IpAdressInvalid, IsRejectedWithItsMessage) {
    const Invalid& v = GetParam();
    try {
        IpAdress a(v.text);
        FAIL() << "accepted, host " << a.getHost();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), v.message);
    }
}

// Unbracketed IPv6 text gets the V6 message, while bracketed IPv4 or empty brackets get the V4
// one. Ports below 0, above 65535 or too long for any integer are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, IpAdressInvalid,
    ::testing::Values(Invalid{"[2001:db8::7", "Misformed V6 address"},
                      Invalid{"1.2.3.4.5", "Bad IP/V4 address"},
                      Invalid{"[10.0.0.7]", "Bad IP/V4 address"},
                      Invalid{"[]", "Bad IP/V4 address"},
                      Invalid{"1a.2.3.4", "Bad IP/V4 address"},
                      Invalid{"2001:db8::1", "Bad IP/V6 address"},
                      Invalid{"[1:2:3:4:5:6:7:8:9]", "Bad IP/V6 address"},
                      Invalid{"[::1:2:3:4:5:6:7:8:9]", "Bad IP/V6 address"},
                      Invalid{"[1:2:3::4:5:6:7:8:9]", "Bad IP/V6 address"},
                      Invalid{"[12345::1]", "Bad IP/V6 address"},
                      Invalid{"[::ffff:1.2.3.4]", "Bad IP/V6 address"},
                      Invalid{"10.0.0.1:65536", "Bad port number"},
                      Invalid{"10.0.0.1:-1", "Bad port number"},
                      Invalid{"[::1]:99999999999999999999", "Bad port number"}));

TEST(IpAdress, ExplicitLengthReadsNoFurther) {
    // Not NUL-terminated within the length: only the first 10 characters count.
    const char text[] = {'1', '0', '.', '0', '.', '0', '.', '1', ':', '8', '0', '9'};
    IpAdress a(text, 10);
    EXPECT_EQ(a.getHost(), "010.000.000.001");
    EXPECT_EQ(a.getPort(), 8u);
    EXPECT_EQ(IpAdress(nullptr).getHost(), "000.000.000.000");
}

TEST(IpAdress, LogsTheRejectionLines) {
    // The negative mask below is only logged, not thrown.
    transport_test::LogCapture log(2);
    EXPECT_THROW(IpAdress("[2001:db8::7"), std::runtime_error);
    EXPECT_THROW(IpAdress("1.2.3.4.5"), std::runtime_error);
    EXPECT_NO_THROW(IpAdress("10.0.0.7/-3"));
    EXPECT_TRUE(log.contains("IpAdress([2001:db8::7): misformed TCP V6 address\n"));
    EXPECT_TRUE(log.contains("setHostName(1.2.3.4.5): illegal IP V4 address\n"));
    EXPECT_TRUE(log.contains("checkDomain(10.0.0.7/-3) illegal domain mask\n"));
}

// Resolver for setResolver: it writes four fixed bytes for one known name and returns EAI_NONAME
// for any other.
int fakeResolve(const char* name, uint8_t address[4]) {
    if (std::strcmp(name, "padhost") != 0)
        return EAI_NONAME;
    const uint8_t fixed[4] = {192, 0, 2, 17};
    std::memcpy(address, fixed, 4);
    return 0;
}

class IpAdressResolve : public ::testing::Test {
protected:
    // Clears the hook so later tests in the process are not affected by it.
    void TearDown() override { IpAdress::setResolver(nullptr); }
};

TEST_F(IpAdressResolve, MaskedNamesAreLookedUpOthersAreKept) {
    IpAdress::setResolver(&fakeResolve);
    // Only the /24 mask sends the name to the resolver; the mask and port survive.
    IpAdress masked("padhost/24:4000");
    EXPECT_EQ(masked.getHost(), "192.000.002.017");
    EXPECT_EQ(masked.getDomainMask(), 24);
    EXPECT_EQ(masked.getPort(), 4000u);

    // Without a mask the same name is not looked up and stays as written.
    IpAdress plain("padhost:4000");
    EXPECT_EQ(plain.getHost(), "padhost");

    // An unknown name is no error: it stays a name and the connect fails later.
    IpAdress unknown("nohost/24");
    EXPECT_EQ(unknown.getHost(), "nohost");
    EXPECT_EQ(unknown.getDomainMask(), 24);
}

TEST_F(IpAdressResolve, SystemResolverTakesTheIpv4Answer) {
    // localhost comes from the hosts file; whichever family is listed first,
    // the host is kept in IPv4 form.
    IpAdress a("localhost/8");
    // With no hook set, the IPv4 answer is expected even when the hosts file lists IPv6 first.
    EXPECT_EQ(a.getHost(), "127.000.000.001");
}

TEST(IpAdress, FullTextCopyAndEquality) {
    IpAdress a("https://[2001:db8::7/64]:5000");
    std::string full;
    // Full text keeps scheme, brackets, padded host, mask and port, so it parses back to an equal
    // address.
    a.toFullText(full);
    EXPECT_EQ(full, "https://[2001:0db8:0000:0000:0000:0000:0000:0000/64]:5000");
    EXPECT_EQ(IpAdress(full), a);

    IpAdress b("10.0.0.7/24:2000");
    b.toFullText(full);
    EXPECT_EQ(full, "010.000.000.007/24:2000");

    IpAdress copy(b);
    EXPECT_EQ(copy, b);
    // Extra text takes part in equality.
    copy.setExtraText("x");
    EXPECT_NE(copy, b);
    IpAdress assigned;
    assigned = b;
    EXPECT_EQ(assigned, b);
    // A default-constructed address shows an empty string, while parsed empty text shows 0.0.0.0.
    EXPECT_EQ(IpAdress().toString(), "");
}

TEST(IpAdress, DomainAndBroadcast) {
    IpAdress a("10.1.2.3/20:80");
    IpAdress domain = a.getDomain();
    EXPECT_EQ(domain.getHost(), "010.001.000.000");
    EXPECT_EQ(domain.getDomainMask(), 20);
    EXPECT_EQ(domain.getPort(), 80u);
    EXPECT_FALSE(domain.isBroadcast());

    IpAdress broadcast = a.getBroadcast();
    EXPECT_EQ(broadcast.getHost(), "010.001.015.255");
    EXPECT_EQ(broadcast.getPort(), 80u);
    EXPECT_TRUE(broadcast.isBroadcast());

    IpAdress v6("[2001:db8::7/60]");
    EXPECT_EQ(v6.getDomain().getHost(), "2001:0db8:0000:0000:0000:0000:0000:0000");
    // With /60 the fourth group keeps its top twelve bits and gets 000f, and each later group is
    // ffff.
    EXPECT_EQ(v6.getBroadcast().getHost(), "2001:0db8:0000:000f:ffff:ffff:ffff:ffff");

    try {
        IpAdress("10.1.2.3").getDomain();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not a domain");
    }
    EXPECT_THROW(IpAdress("10.1.2.3").getBroadcast(), std::runtime_error);
}

TEST(IpAdress, NumericTest) {
    EXPECT_TRUE(IpAdress::isNumeric(""));
    EXPECT_TRUE(IpAdress::isNumeric("fe80::1"));
    EXPECT_TRUE(IpAdress::isNumeric("10.0.0.1"));
    EXPECT_FALSE(IpAdress::isNumeric("padhost"));
    EXPECT_TRUE(IpAdress::isNumeric("10.0.0.1xyz", 8));
}

}  // namespace
