#include "transport/UsbTransfer.h"

#include "transport/UsbTransferResult.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct TransferFree {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferFree>;

// The waiting thread's end flag; the library reads it under its event-waiter
// lock before it sleeps, so it is written under that lock too.
struct Completion {
    libusb_context* context;
    int done = 0;
};

void LIBUSB_CALL markDone(libusb_transfer* transfer) {
    Completion* completion = static_cast<Completion*>(transfer->user_data);
    libusb_context* context = completion->context;
    libusb_lock_event_waiters(context);
    completion->done = 1;
    libusb_unlock_event_waiters(context);
}

bool isDone(Completion& completion) {
    libusb_lock_event_waiters(completion.context);
    const bool done = completion.done != 0;
    libusb_unlock_event_waiters(completion.context);
    return done;
}

// Submits the filled transfer and takes part in event handling until it has
// ended; a failing event loop cancels it and goes on waiting for its end.
int run(libusb_context* context, libusb_transfer* transfer) {
    Completion completion{context};
    transfer->callback = markDone;
    transfer->user_data = &completion;
    const int rc = libusb_submit_transfer(transfer);
    if (rc != 0) {
        return rc;
    }
    while (!isDone(completion)) {
        const int events = libusb_handle_events_completed(context, &completion.done);
        if (events < 0 && events != LIBUSB_ERROR_INTERRUPTED) {
            libusb_cancel_transfer(transfer);
        }
    }
    return usbTransferResult(transfer->status);
}

}  // namespace

int usbControlTransfer(libusb_context* context, libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                       uint16_t value, uint16_t index, uint8_t* data, uint16_t length, unsigned timeoutMs) {
    TransferPtr transfer(libusb_alloc_transfer(0));
    if (!transfer) {
        return LIBUSB_ERROR_NO_MEM;
    }
    std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + length);
    libusb_fill_control_setup(buffer.data(), requestType, request, value, index, length);
    const bool in = (requestType & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
    if (!in && length > 0) {
        std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
    }
    libusb_fill_control_transfer(transfer.get(), handle, buffer.data(), nullptr, nullptr, timeoutMs);
    const int rc = run(context, transfer.get());
    if (in && transfer->actual_length > 0) {
        std::memcpy(data, libusb_control_transfer_get_data(transfer.get()),
                    static_cast<size_t>(transfer->actual_length));
    }
    return rc == 0 ? transfer->actual_length : rc;
}

int usbDataTransfer(libusb_context* context, libusb_device_handle* handle, uint8_t type, uint8_t endpoint,
                    uint8_t* data, int length, int* transferred, unsigned timeoutMs) {
    TransferPtr transfer(libusb_alloc_transfer(0));
    if (!transfer) {
        return LIBUSB_ERROR_NO_MEM;
    }
    libusb_fill_bulk_transfer(transfer.get(), handle, endpoint, data, length, nullptr, nullptr, timeoutMs);
    transfer->type = type;
    const int rc = run(context, transfer.get());
    *transferred = transfer->actual_length;
    return rc;
}
