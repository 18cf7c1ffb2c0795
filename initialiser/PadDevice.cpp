#include "initialiser/PadDevice.h"

#include "device/PadConfig.h"
#include "device/WQXDevice.h"

namespace scribotinit {

namespace {

// Intent 3: initialise the pad, but leave its display settings as they are.
constexpr uint32_t SearchIntent = 3;

class DevicePad : public Pad {
public:
    DevicePad(const char* path, int port, const PadConfig& config)
        : device_(new WQXDevice(path, port, config, SearchIntent, nullptr)) {}

    bool isValid() override { return device_->isValid(); }
    void queryPadState() override { device_->queryPadState(); }
    void getModelName(std::string& name) override { device_->getModelName(name); }
    void clearLcd() override { device_->clearLcd(); }
    int getDevicePath(std::string& path) override { return device_->getDevicePath(path); }

private:
    std::unique_ptr<WQXDevice> device_;
};

}  // namespace

std::unique_ptr<Pad> openPadDevice(const char* path, int port) {
    // The configuration lives for this attempt only; the device keeps its own copy.
    const PadConfig config;
    return std::make_unique<DevicePad>(path, port, config);
}

}  // namespace scribotinit
