// The "USBMap" setting and the file it names. Input: the setting's value, a NUL, then the
// file's bytes. The word FILE in the value stands for that file's path, so that "cfgfile"
// can find it. Whatever the map ends up with, each name must be found at its first place.
// The bus scan that most values fall back to finds no USB here (libusb_init fails), so that
// an input costs microseconds, not a real scan.
#include "device/PadConfig.h"
#include "device/UsbDeviceMap.h"

#include <libusb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzSupport.h"

using fuzzsupport::require;

namespace {

class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz_usbmap", MFD_CLOEXEC)) {
        require(fd_ >= 0);
        require(::write(fd_, data, size) == static_cast<ssize_t>(size));
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

}  // namespace

extern "C" int libusb_init(libusb_context**) { return LIBUSB_ERROR_NOT_SUPPORTED; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384)
        return 0;
    const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t valueLength = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;
    const std::size_t fileAt = nul != nullptr ? valueLength + 1 : size;
    MemoryFile file(data + fileAt, size - fileAt);

    std::string value(reinterpret_cast<const char*>(data), valueLength);
    for (std::size_t at = value.find("FILE"); at != std::string::npos; at = value.find("FILE", at + 1))
        value.replace(at, 4, file.path());
    const std::string text = "USBMap = " + value + "\n";

    PadConfig config(text.c_str(), nullptr, nullptr);
    const std::unique_ptr<UsbDeviceMap> map = UsbDeviceMap::create(config);
    require(map != nullptr);
    const std::vector<std::string>& names = map->getNames();
    require(names.size() == map->size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int number = map->usbNumberForName(names[i]);
        require(number < 0 && static_cast<std::size_t>(-number) <= i + 1);
        require(names[static_cast<std::size_t>(-number) - 1] == names[i]);
    }
    return 0;
}
