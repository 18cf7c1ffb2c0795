// Plays the client for the plug-in: loads it with dlopen, hands it a channel-driver
// link whose query (6) and set (7) procedures open "the channel" and register the
// write hook, and records every QueueVirtualWrite.
#pragma once

#include "channelplugin/IcaInterface.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harness {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct FakeClient {
    // What the client's settings hold, by key of section "QXVC".
    std::map<std::string, int> intSettings;
    std::map<std::string, std::string> stringSettings;
    std::vector<std::string> settingsAsked;  // "section/key"

    // Channel open (class 0x21) and write hook (class 10).
    std::uint16_t channel = 3;
    int openAnswer = 0;
    int hookAnswer = 0;
    std::uint16_t maximumWriteSize = 1000;
    std::string openedName;
    std::uint16_t openBufferLength = 0;
    std::uint16_t requestSizeWord = 0;
    std::uint16_t hookBufferLength = 0;
    void* hookDriverData = nullptr;
    IcaWriteHookProc hook = nullptr;
    int hookCalls = 0;

    // QueueVirtualWrite: the answer for each offered packet (0 when unset).
    std::function<int(const Bytes&)> answer;
    std::vector<Bytes> offered;
    std::vector<Bytes> accepted;
    bool badWriteArguments = false;
};

// The client globals the plug-in reads; exported by this program (-rdynamic).
extern FakeClient* g_client;

int clientQueryInformation(void* clientData, void* parameter, std::uint16_t* sizeWord);
int clientSetInformation(void* clientData, void* parameter, std::uint16_t* sizeWord);
int clientQueueVirtualWrite(void* clientData, std::uint16_t channel, IcaMemorySection* sections,
                            std::uint16_t count, std::uint16_t flags);

// One loaded plug-in and one client around it.
class LoadedPlugin {
public:
    explicit LoadedPlugin(const char* path) {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            throw std::runtime_error(dlerror());
        }
        load_ = reinterpret_cast<IcaLoadProc>(dlsym(handle_, "Load"));
        if (load_ == nullptr) {
            throw std::runtime_error("no Load");
        }
        g_client = &client;
        clientProcedures_[kIcaQueryInformation] = &clientQueryInformation;
        clientProcedures_[kIcaSetInformation] = &clientSetInformation;
        channelLink.procedures = clientProcedures_;
        channelLink.clientData = &client;
        openRecord.channelDriver = &channelLink;
    }
    ~LoadedPlugin() {
        if (link.procedures != nullptr) {
            call(kIcaClose, nullptr);
        }
        dlclose(handle_);
        g_client = nullptr;
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    int load() { return load_(&link); }
    int unload() { return reinterpret_cast<IcaUnloadProc>(link.procedures[kIcaUnload])(nullptr, &link); }
    int call(int index, void* parameter, std::uint16_t* sizeWord = nullptr) {
        return reinterpret_cast<IcaDriverProc>(link.procedures[index])(link.driverData, parameter, sizeWord);
    }
    int open(std::uint16_t* sizeWord = nullptr) {
        std::uint16_t ignored = 0;
        return call(kIcaOpen, &openRecord, sizeWord != nullptr ? sizeWord : &ignored);
    }
    int close() { return call(kIcaClose, nullptr); }
    int poll() { return call(kIcaPoll, nullptr); }
    // The remote host writes to the channel.
    int hostWrites(const Bytes& data) {
        return client.hook(client.hookDriverData, client.channel, const_cast<std::uint8_t*>(data.data()),
                           static_cast<std::uint16_t>(data.size()));
    }
    // Polls until the client has accepted n packets or the deadline passes.
    bool pollUntilAccepted(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (client.accepted.size() < n) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            poll();
            std::this_thread::yield();
        }
        return true;
    }

    FakeClient client;
    IcaLinkRecord link{};
    IcaChannelDriverLink channelLink{};
    IcaOpenRecord openRecord{};

private:
    void* handle_ = nullptr;
    IcaLoadProc load_ = nullptr;
    IcaClientProc clientProcedures_[8] = {};
};

}  // namespace harness
