// qxvchelper's two ends of the channel: ServerClient serves the host's packets and sends
// its answers as ePipeData frames; ServerPipe reads the plug-in's frames and hands data to
// the client, or asks the program to stop.
#pragma once

#include "channelaccess/Pipe.h"
#include "channelaccess/VirtualChannelScribot.h"
#include "quorb/CountingSemaphore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class ServerClient : public VirtualChannelScribot {
public:
    ServerClient() = default;
    explicit ServerClient(PadFactory factory) : VirtualChannelScribot(std::move(factory)) {}
    ~ServerClient() override;

    // The pipe that packets go to; null detaches.
    void attach(Pipe* pipe) { pipe_.store(pipe); }

    // One ePipeData frame on the attached pipe.
    bool send(const std::uint8_t* data, std::size_t length) override;

private:
    std::atomic<Pipe*> pipe_{nullptr};
};

class ServerPipe : public Pipe {
public:
    // client receives the data frames; stop is posted on ePipeStop. Both must outlive
    // the pipe's reader, which close() joins.
    ServerPipe(VirtualChannelClient& client, quorb::CountingSemaphore& stop);
    ~ServerPipe() override;

    void received(std::uint8_t command, const std::uint8_t* data, std::size_t length) override;

private:
    VirtualChannelClient& client_;
    quorb::CountingSemaphore& stop_;
};
