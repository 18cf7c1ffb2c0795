// The benchmarks' floor: a bare GET feature report to a simulated pad from a libusb context of
// its own. usbfs gives a pad's interface 0 to one client only and the measured program holds
// its pad's, so the floor talks to a twin pad elsewhere on the same emulated bus.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <string>

class BareUsbPad {
public:
    // Empty `error()` once the pad at bus:address is open with interface 0 claimed.
    BareUsbPad(std::uint8_t bus, std::uint8_t address) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) != 0) {
            error_ = "libusb_init failed";
            return;
        }
        context_.reset(context);
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < count && !handle_; ++i) {
            if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address)
                continue;
            libusb_device_handle* handle = nullptr;
            if (libusb_open(list[i], &handle) == 0)
                handle_.reset(handle);
        }
        if (count >= 0)
            libusb_free_device_list(list, 1);
        if (!handle_) {
            error_ = "cannot open the floor's simulated pad";
            return;
        }
        const int claimed = libusb_claim_interface(handle_.get(), 0);
        if (claimed != 0) {
            error_ = std::string("cannot claim the floor pad's interface 0: ") + libusb_error_name(claimed);
            return;
        }
        claimed_ = true;
    }
    ~BareUsbPad() {
        if (claimed_)
            libusb_release_interface(handle_.get(), 0);
    }
    BareUsbPad(const BareUsbPad&) = delete;
    BareUsbPad& operator=(const BareUsbPad&) = delete;

    const std::string& error() const { return error_; }

    // GET_REPORT of feature report `id` into a buffer of `length` (at most 256) bytes: the
    // reply's length, or a libusb error code.
    int getFeature(std::uint8_t id, std::uint16_t length) {
        buffer_[0] = id;
        return libusb_control_transfer(handle_.get(), 0xA1, 0x01, static_cast<std::uint16_t>(0x0300 | id), 0, buffer_,
                                       length < sizeof buffer_ ? length : sizeof buffer_, 500);
    }

private:
    struct ContextClose {
        void operator()(libusb_context* context) const { libusb_exit(context); }
    };
    struct HandleClose {
        void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
    };

    std::unique_ptr<libusb_context, ContextClose> context_;  // declared first: outlives the handle
    std::unique_ptr<libusb_device_handle, HandleClose> handle_;
    bool claimed_ = false;
    std::string error_;
    std::uint8_t buffer_[256] = {};
};
