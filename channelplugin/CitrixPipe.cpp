#include "channelplugin/CitrixPipe.h"

#include "channelplugin/PacketQueue.h"

CitrixPipe::CitrixPipe(PacketQueue& queue) : Pipe("CitrixPipe"), queue_(queue) {}

// The reader must be gone before this part is, since it calls received().
CitrixPipe::~CitrixPipe() { close(); }

void CitrixPipe::received(std::uint8_t command, const std::uint8_t* data, std::size_t length) {
    if (command == ePipeData) {
        queue_.push(data, length);
    }
}
