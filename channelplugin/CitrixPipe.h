// The plug-in's end of the pipes to qxvchelper: every data frame's payload is copied
// into the packet queue for DriverPoll; pings and every other command are ignored.
#pragma once

#include "channelaccess/Pipe.h"

class PacketQueue;

class CitrixPipe : public Pipe {
public:
    // queue must outlive the pipe.
    explicit CitrixPipe(PacketQueue& queue);
    ~CitrixPipe() override;

    void received(std::uint8_t command, const std::uint8_t* data, std::size_t length) override;

private:
    PacketQueue& queue_;
};
