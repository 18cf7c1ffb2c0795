// A Pipe over two named FIFOs that someone else has created. received() stays to be
// supplied by a subclass.
#pragma once

#include "channelaccess/Pipe.h"

class FIFO : public Pipe {
public:
    explicit FIFO(const char* name);
    // Opens at once; an exception from open() propagates.
    FIFO(const char* name, const char* readPath, const char* writePath, int timeoutMs);
    ~FIFO() override;

    // Opens the read end without waiting, then tries the write end every 100 ms while
    // it has no reader yet (ENXIO), until timeoutMs has passed (0: once; negative: no
    // limit). Throws std::runtime_error "%s: %s" (path, reason) or "timeout"; no fd is
    // left open by a failure before the pipe has taken them.
    void open(const char* readPath, const char* writePath, int timeoutMs);
};
