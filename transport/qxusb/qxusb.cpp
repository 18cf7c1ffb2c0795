// Logging glue between stock libusb-1.0 and the suite's printf-style loggers.
#include "transport/qxusb/qxusb.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<libusb_lprintf_fn> g_logFn{nullptr};
std::once_flag g_installOnce;

// Runs on whichever thread libusb logs from, with ctx null for the global
// callback. Nothing may escape into the C library.
void LIBUSB_CALL forwardLibusbMessage(libusb_context*, enum libusb_log_level level, const char* text) {
    const libusb_lprintf_fn fn = g_logFn.load(std::memory_order_acquire);
    if (fn == nullptr || text == nullptr) {
        return;
    }
    try {
        fn(qxusb_map_level(static_cast<int>(level)), "%s", text);
    } catch (...) {
    }
}

}  // namespace

extern "C" {

int qxusb_map_level(int libusbLevel) {
    switch (libusbLevel) {
    case LIBUSB_LOG_LEVEL_ERROR:
        return 1;
    case LIBUSB_LOG_LEVEL_WARNING:
        return 2;
    case LIBUSB_LOG_LEVEL_INFO:
        return 3;
    default:
        return 5;
    }
}

void libusb_set_lprintf(libusb_lprintf_fn fn) {
    g_logFn.store(fn, std::memory_order_release);
    // The global callback is a plain pointer inside libusb: set it once, and
    // switch functions through our own atomic afterwards.
    std::call_once(g_installOnce, [] { libusb_set_log_cb(nullptr, forwardLibusbMessage, LIBUSB_LOG_CB_GLOBAL); });
}

void qxusb_set_log_level(libusb_context* ctx, int maxLevel) {
    if (ctx == nullptr || g_logFn.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    int level = LIBUSB_LOG_LEVEL_NONE;
    if (maxLevel >= 5) {
        level = LIBUSB_LOG_LEVEL_DEBUG;
    } else if (maxLevel >= 3) {
        level = LIBUSB_LOG_LEVEL_INFO;
    } else if (maxLevel == 2) {
        level = LIBUSB_LOG_LEVEL_WARNING;
    } else if (maxLevel == 1) {
        level = LIBUSB_LOG_LEVEL_ERROR;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, level);
}

}  // extern "C"
