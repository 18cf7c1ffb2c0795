// Datagrams into the daemon's receive loop and command grammar. The input is cut into
// datagrams (FuzzSupport's chunks); they go through a local datagram socket pair in batches
// that the queue can hold, each batch followed by "stop". Every search the loop starts must
// be the first one or name a place the grammar allows.
#include "initialiser/Context.h"
#include "initialiser/Daemon.h"
#include "initialiser/PadSearch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "InitialiserHost.h"

using fuzzsupport::require;

namespace {

// The kernel queues only a few datagrams on a socket pair before a sender blocks.
constexpr std::size_t kBatch = 8;

bool isUsbPlace(const std::string& path) {
    unsigned bus = 0;
    unsigned device = 0;
    return std::sscanf(path.c_str(), "dev_bus_%x_%x", &bus, &device) == 2 && bus >= 1 && bus <= 255 &&
           device >= 1 && device <= 255 &&
           path == scribotinit::usbDevicePath(static_cast<int>(bus), static_cast<int>(device));
}

struct SocketPair {
    SocketPair() { require(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd) == 0); }
    ~SocketPair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    int fd[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    std::vector<std::string> datagrams;
    fuzzsupport::forEachChunk(data, size, 0, [&](const std::uint8_t* bytes, std::size_t n) {
        datagrams.emplace_back(reinterpret_cast<const char*>(bytes), n);
    });

    fuzzsupport::QuietHost host;
    scribotinit::Context context(host);
    context.settings().searchDelayMs = 1;  // the host's sleep returns at once
    std::vector<std::string> searched;
    scribotinit::Daemon daemon(context, [&](const char* path, int port) {
        require((std::strcmp(path, "") == 0) == (port == -1));
        require(port == -1 || port == 0);
        if (port == 0)
            searched.push_back(path);
        return false;
    });

    SocketPair pair;
    std::size_t at = 0;
    do {
        for (std::size_t k = 0; k < kBatch && at < datagrams.size(); ++k, ++at)
            require(::send(pair.fd[1], datagrams[at].data(), datagrams[at].size(), 0) >= 0);
        require(::send(pair.fd[1], "stop", 4, 0) == 4);
        daemon.serveCommands(pair.fd[0], "fuzz");
        // A "stop" inside the batch leaves the rest of it queued: drop that.
        char rest[256];
        while (::recv(pair.fd[0], rest, sizeof rest, MSG_DONTWAIT) >= 0) {
        }
    } while (at < datagrams.size());

    require(searched.size() <= datagrams.size());
    for (const std::string& path : searched)
        require(isUsbPlace(path));
    return 0;
}
