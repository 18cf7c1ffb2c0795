// What a USB device tells about itself, as the HID front takes it at open: the active
// configuration (interfaces, alternate settings, endpoints) and the replies to the
// GET_DESCRIPTOR requests (HID, report, device descriptor). The target is linked without
// libusb: the libusb calls of the front (and its own blocking-transfer wrappers, where it has
// them) are answered here, from the input, so a call this file does not answer fails the
// link instead of reaching a real device.
//
// Input: a flag byte (bits 0-1 device class, 2 kernel driver bound, 3 detach fails, 4 claim
// fails, 5 no active configuration, 6 open by device instead of by handle); the
// configuration (interface count & 3, then per interface its alternate-setting count & 3,
// per setting class, number and endpoint count & 7, per endpoint address and attributes);
// then one FuzzSupport chunk per control transfer: a first byte 0xff stalls the request,
// else the rest is the reply (cut to the request's length). Requests beyond the chunks
// time out.
#include "transport/HidDev.h"

#include <libusb.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "FuzzSupport.h"

#if __has_include("transport/UsbTransfer.h")
#include "transport/UsbTransfer.h"
#define QX_FRONT_HAS_TRANSFER_WRAPPERS 1
#endif

using fuzzsupport::require;

struct libusb_device {
    int references = 1;
};
struct libusb_device_handle {
    libusb_device* device = nullptr;
    bool open = false;
};

namespace {

struct Script {
    std::uint8_t flags = 0;
    std::uint8_t deviceClass = 0;
    // The configuration as libusb hands it out; kept in vectors of exactly the counts given.
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    std::vector<libusb_interface> interfaces;
    libusb_config_descriptor config{};
    std::vector<std::vector<std::uint8_t>> replies;
    std::size_t nextReply = 0;
    int configsOut = 0;
    int claims = 0;
    libusb_device device;
    libusb_device_handle handle;
};

Script* gScript = nullptr;

// Reads the configuration; returns where the replies start.
std::size_t readConfig(Script& s, const std::uint8_t* data, std::size_t size) {
    std::size_t at = 1;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    const int interfaceCount = next() & 3;
    s.settings.resize(static_cast<std::size_t>(interfaceCount));
    for (auto& settings : s.settings) {
        const int settingCount = next() & 3;
        for (int a = 0; a < settingCount; ++a) {
            libusb_interface_descriptor d{};
            d.bInterfaceClass = next();
            d.bInterfaceNumber = next();
            d.bNumEndpoints = next() & 7;
            std::vector<libusb_endpoint_descriptor> eps(d.bNumEndpoints);
            for (auto& ep : eps) {
                ep.bEndpointAddress = next();
                ep.bmAttributes = next();
            }
            s.endpoints.push_back(std::move(eps));
            settings.push_back(d);
        }
    }
    std::size_t k = 0;
    for (auto& settings : s.settings) {
        for (auto& d : settings) {
            std::vector<libusb_endpoint_descriptor>& eps = s.endpoints[k++];
            d.endpoint = eps.empty() ? nullptr : eps.data();
        }
        libusb_interface intf{};
        intf.altsetting = settings.empty() ? nullptr : settings.data();
        intf.num_altsetting = static_cast<int>(settings.size());
        s.interfaces.push_back(intf);
    }
    s.config.bNumInterfaces = static_cast<std::uint8_t>(s.interfaces.size());
    s.config.interface = s.interfaces.empty() ? nullptr : s.interfaces.data();
    return at;
}

bool hasBulkOut(const Script& s, std::uint8_t endpoint) {
    for (const auto& eps : s.endpoints) {
        for (const auto& ep : eps) {
            if (ep.bEndpointAddress == endpoint && (ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK)
                return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

libusb_device* libusb_get_device(libusb_device_handle* handle) { return handle->device; }
uint8_t libusb_get_bus_number(libusb_device*) { return 1; }
uint8_t libusb_get_device_address(libusb_device*) { return 11; }
libusb_device* libusb_ref_device(libusb_device* device) {
    ++device->references;
    return device;
}
void libusb_unref_device(libusb_device* device) {
    require(device->references > 0);
    --device->references;
}
int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    require(device == &gScript->device && !gScript->handle.open);
    gScript->handle.open = true;
    *handle = &gScript->handle;
    return 0;
}
void libusb_close(libusb_device_handle* handle) {
    require(handle->open);
    handle->open = false;
    gScript->claims = 0;  // closing the device file gives up its interfaces
}
int libusb_kernel_driver_active(libusb_device_handle* handle, int) {
    require(handle->open);
    return (gScript->flags >> 2) & 1;
}
int libusb_detach_kernel_driver(libusb_device_handle* handle, int) {
    require(handle->open);
    return (gScript->flags & 8) ? LIBUSB_ERROR_ACCESS : 0;
}
int libusb_claim_interface(libusb_device_handle* handle, int) {
    require(handle->open);
    if (gScript->flags & 16)
        return LIBUSB_ERROR_BUSY;
    ++gScript->claims;
    return 0;
}
int libusb_release_interface(libusb_device_handle* handle, int) {
    require(handle->open && gScript->claims > 0);
    --gScript->claims;
    return 0;
}
int libusb_get_active_config_descriptor(libusb_device*, libusb_config_descriptor** config) {
    if (gScript->flags & 32)
        return LIBUSB_ERROR_NOT_FOUND;
    ++gScript->configsOut;
    *config = &gScript->config;
    return 0;
}
void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    require(config == &gScript->config && gScript->configsOut > 0);
    --gScript->configsOut;
}
int libusb_control_transfer(libusb_device_handle* handle, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char* data,
                            uint16_t length, unsigned int) {
    require(handle->open);
    if (gScript->nextReply >= gScript->replies.size())
        return LIBUSB_ERROR_TIMEOUT;
    const std::vector<std::uint8_t>& reply = gScript->replies[gScript->nextReply++];
    if (!reply.empty() && reply[0] == 0xff)
        return LIBUSB_ERROR_PIPE;
    const std::size_t n = reply.empty() ? 0 : std::min<std::size_t>(reply.size() - 1, length);
    if (n != 0)
        std::memcpy(data, reply.data() + 1, n);
    return static_cast<int>(n);
}
int libusb_bulk_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int) {
    return LIBUSB_ERROR_IO;
}
int libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int) {
    return LIBUSB_ERROR_IO;
}

}  // extern "C"

#ifdef QX_FRONT_HAS_TRANSFER_WRAPPERS
// The front's own blocking transfers, answered like libusb's.
int usbControlTransfer(libusb_context*, libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                       uint16_t value, uint16_t index, uint8_t* data, uint16_t length, unsigned timeoutMs) {
    return libusb_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
}
int usbDataTransfer(libusb_context*, libusb_device_handle*, uint8_t, uint8_t, uint8_t*, int, int*, unsigned) {
    return LIBUSB_ERROR_IO;
}
#endif

namespace {

// The front's constructors, with or without the context its transfers use.
template <typename Target>
std::unique_ptr<HidDev> makeFront(Target* target) {
    if constexpr (std::is_constructible_v<HidDev, libusb_context*, Target*>)
        return std::make_unique<HidDev>(nullptr, target);
    else
        return std::make_unique<HidDev>(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    Script s;
    gScript = &s;
    s.flags = data[0];
    static const std::uint8_t kClasses[] = {0, kUsbClassHid, 0xff, 0};
    s.deviceClass = kClasses[data[0] & 3];
    s.handle.device = &s.device;
    const std::size_t at = readConfig(s, data, size);
    fuzzsupport::forEachChunk(data, size, at, [&](const std::uint8_t* bytes, std::size_t n) {
        s.replies.emplace_back(bytes, bytes + n);
    });

    isHidClass(s.deviceClass, (s.flags & 32) ? nullptr : &s.config);
    {
        std::unique_ptr<HidDev> dev;
        if (s.flags & 64) {
            dev = makeFront(&s.device);
        } else {
            s.handle.open = true;
            dev = makeFront(&s.handle);
        }
        require(dev->isOpen() == s.handle.open);
        const int length = dev->reportDescriptorLength();
        require(length == 0 || (length > 8 && length <= HidDev::kMaxReportDescriptor));
        if (length != 0) {
            volatile std::uint8_t last = dev->reportDescriptor()[length - 1];
            (void)last;
        }
        if (dev->hasBulkOut())
            require((dev->bulkOutEndpoint() & 0x80) == 0 && hasBulkOut(s, dev->bulkOutEndpoint()));
        std::uint8_t address = 0;
        std::uint8_t type = 0;
        if (dev->getEndpoint(0x80, address, type) == 0)
            require((address & 0x80) != 0 && type <= 3);
        if (dev->getEndpoint(0x00, address, type) == 0)
            require((address & 0x80) == 0 && type <= 3);
        std::string name;
        require((dev->getName(name) == 0) == dev->isOpen());
    }
    require(!s.handle.open && s.configsOut == 0);
    require(s.device.references == 1);
    gScript = nullptr;
    return 0;
}
