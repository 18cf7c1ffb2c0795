// simpad-probe: a minimal libusb client used by the launcher's tests.
//   simpad-probe list [SCANS]       each scan in a fresh context: "SCAN VVVV:PPPP BBB:AAA"
//   simpad-probe get BUS ADDR ID    GET_REPORT of feature report ID (hex): "ok HEX" / "error N"
//   simpad-probe set BUS ADDR HEX   SET_REPORT of the report HEX: "ok N" / "error N"
//   simpad-probe version            the libusb this process loaded: "libusb 1.0.26.11724"
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int list(int scans) {
  for (int scan = 1; scan <= scans; ++scan) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devices);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(devices[i], &d) != 0) continue;
      std::printf("%d %04x:%04x %03u:%03u\n", scan, d.idVendor, d.idProduct, libusb_get_bus_number(devices[i]),
                  libusb_get_device_address(devices[i]));
    }
    if (n >= 0) libusb_free_device_list(devices, 1);
    libusb_exit(ctx);
  }
  return 0;
}

int transfer(bool get, unsigned bus, unsigned address, const std::string& hex) {
  std::vector<unsigned char> buf;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    buf.push_back(static_cast<unsigned char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  if (buf.empty()) return 2;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 1;
  int result = -99;
  libusb_device** devices = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &devices);
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_bus_number(devices[i]) != bus || libusb_get_device_address(devices[i]) != address) continue;
    libusb_device_handle* h = nullptr;
    result = libusb_open(devices[i], &h);
    if (result != 0) break;
    const unsigned char id = buf[0];
    if (get) buf.resize(256, 0);
    result = libusb_control_transfer(h, get ? 0xA1 : 0x21, get ? 0x01 : 0x09, static_cast<uint16_t>(0x0300 | id), 0,
                                     buf.data(), static_cast<uint16_t>(buf.size()), 500);
    libusb_close(h);
    break;
  }
  if (n >= 0) libusb_free_device_list(devices, 1);
  libusb_exit(ctx);
  if (result < 0) {
    std::printf("error %d\n", result);
    return 1;
  }
  std::printf("ok ");
  if (get) {
    for (int i = 0; i < result; ++i) std::printf("%02x", buf[static_cast<std::size_t>(i)]);
  } else {
    std::printf("%d", result);
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    const libusb_version* v = libusb_get_version();
    std::printf("libusb %u.%u.%u.%u\n", v->major, v->minor, v->micro, v->nano);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "list") == 0) return list(argc >= 3 ? std::atoi(argv[2]) : 1);
  if (argc == 5 && (std::strcmp(argv[1], "get") == 0 || std::strcmp(argv[1], "set") == 0)) {
    return transfer(argv[1][0] == 'g', static_cast<unsigned>(std::atoi(argv[2])),
                    static_cast<unsigned>(std::atoi(argv[3])), argv[4]);
  }
  std::fprintf(stderr, "usage: simpad-probe list [SCANS] | get BUS ADDR ID | set BUS ADDR HEX | version\n");
  return 2;
}
