// A loopback port on which nothing listens: bound, so nobody else takes it, so that a
// connect there is refused.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace testsupport {

class ClosedPort {
public:
    ClosedPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof in;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&in), size) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &size) != 0) {
            if (m_fd >= 0)
                ::close(m_fd);
            throw std::runtime_error("no loopback port");
        }
        m_port = ntohs(in.sin_port);
    }
    ~ClosedPort() { ::close(m_fd); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace testsupport
