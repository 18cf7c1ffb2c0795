// The client's globals, found by the plug-in by name (this program is linked with
// -rdynamic). A program without this file plays a client that has none.
#include "FakeIcaClient.h"

#include <algorithm>

namespace harness {

namespace {

int iniGetInt(const char* section, const char* key, int defaultValue) {
    if (g_client == nullptr) {
        return defaultValue;
    }
    g_client->settingsAsked.push_back(std::string(section) + "/" + key);
    const auto it = g_client->intSettings.find(key);
    return it != g_client->intSettings.end() && std::string(section) == "QXVC" ? it->second : defaultValue;
}

int iniGetString(const char* section, const char* key, const char* defaultValue, char* buffer, int size) {
    std::string value = defaultValue;
    if (g_client != nullptr) {
        g_client->settingsAsked.push_back(std::string(section) + "/" + key);
        const auto it = g_client->stringSettings.find(key);
        if (it != g_client->stringSettings.end() && std::string(section) == "QXVC") {
            value = it->second;
        }
    }
    // Fills the whole buffer when the value is too long, without a terminator, as a
    // careless client might.
    const std::size_t n = std::min(value.size(), static_cast<std::size_t>(size));
    std::memcpy(buffer, value.data(), n);
    if (n < static_cast<std::size_t>(size)) {
        buffer[n] = '\0';
    }
    return 0;
}

IcaAnyProc g_iniTable[8] = {
    nullptr,
    nullptr,
    reinterpret_cast<IcaAnyProc>(&iniGetString),
    nullptr,
    reinterpret_cast<IcaAnyProc>(&iniGetInt),
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace harness

extern "C" {
IcaAnyProc* g_pMemIniCallTable = harness::g_iniTable;
void* g_pLibMgrCallTable = nullptr;
}
