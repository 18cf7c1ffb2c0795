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

// Sets the end flag as the callback's last act and takes no library lock: 1.0.27 and later call
// it with the event-waiter lock held, and every version wakes waiters under that lock once it
// has returned, so no wake-up is lost.
void LIBUSB_CALL markDone(libusb_transfer* transfer) {
    __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_RELEASE);
}

bool isDone(const int& done) { return __atomic_load_n(&done, __ATOMIC_ACQUIRE) != 0; }

// Submits the filled transfer and takes part in event handling until it has
// ended; a failing event loop cancels it and goes on waiting for its end.
int run(libusb_context* context, libusb_transfer* transfer) {
    int done = 0;
    transfer->callback = markDone;
    transfer->user_data = &done;
    const int rc = libusb_submit_transfer(transfer);
    if (rc != 0) {
        return rc;
    }
    while (!isDone(done)) {
        const int events = libusb_handle_events_completed(context, &done);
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
