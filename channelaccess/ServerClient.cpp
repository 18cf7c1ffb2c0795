/*
 * Sends each outgoing packet as one ePipeData frame on whatever pipe is attached. Routes incoming
 * frames: data goes to the client, ePipeStop posts the program's stop semaphore, and any other
 * command is traced and dropped.
 */
#include "channelaccess/ServerClient.h"

#include "channelaccess/PipeFrame.h"
#include "channelaccess/Trace.h"

ServerClient::~ServerClient() {
    // The pad's read thread sends through this object: it is joined here, while send()
    // still exists.
    close();
}

bool ServerClient::send(const std::uint8_t* data, std::size_t length) {
    // Loaded once, so a concurrent attach(nullptr) cannot swap the pipe between the test and the
    // send.
    Pipe* pipe = pipe_.load();
    if (pipe == nullptr) {
        traceError("ServerClient::send(): no pipe");
        return false;
    }
    return pipe->send(ePipeData, data, length);
}

ServerPipe::ServerPipe(VirtualChannelClient& client, quorb::CountingSemaphore& stop)
    : Pipe("ServerPipe"), client_(client), stop_(stop) {}

ServerPipe::~ServerPipe() { close(); }

void ServerPipe::received(std::uint8_t command, const std::uint8_t* data, std::size_t length) {
    if (command == ePipeStop) {
        traceError("Stopping qxvchelper");
        stop_.post();
    } else if (command != ePipeData) {
        traceError("oops, received command %u", static_cast<unsigned>(command));
    } else {
        client_.received(data, length);
    }
}
