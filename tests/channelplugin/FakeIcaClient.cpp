/*
 * Implements the fake client's half of the channel-driver link. Query information serves only the
 * open-channel request, recording what the plug-in sent and handing back the client's channel. Set
 * information takes the write-hook registration and returns clientQueueVirtualWrite with the
 * client's maximum write size. That queue procedure records every packet offered and, when the
 * answer is 0, accepted. g_client is the one pointer the settings table in ClientGlobals.cpp
 * reads; LoadedPlugin sets and clears it.
 */
#include "FakeIcaClient.h"

namespace harness {

FakeClient* g_client = nullptr;

int clientQueryInformation(void* clientData, void* parameter, std::uint16_t* sizeWord) {
    auto* client = static_cast<FakeClient*>(clientData);
    auto* request = static_cast<IcaInfoRequest*>(parameter);
    // The size word is stored before the class check, so it is recorded even for a request that
    // gets 99.
    client->requestSizeWord = *sizeWord;
    if (request->infoClass != kIcaClassOpenVirtualChannel) {
        return 99;
    }
    auto* buffer = static_cast<IcaOpenChannelBuffer*>(request->buffer);
    client->openBufferLength = request->length;
    client->openedName = buffer->name;
    buffer->channel = client->channel;
    return client->openAnswer;
}

int clientSetInformation(void* clientData, void* parameter, std::uint16_t* /*sizeWord*/) {
    auto* client = static_cast<FakeClient*>(clientData);
    auto* request = static_cast<IcaInfoRequest*>(parameter);
    if (request->infoClass != kIcaClassVirtualWriteHook) {
        return 99;
    }
    auto* hook = static_cast<IcaWriteHookBuffer*>(request->buffer);
    ++client->hookCalls;
    client->hookBufferLength = request->length;
    client->hookDriverData = hook->driverData;
    client->hook = hook->hook;
    // A hook for another channel is refused with 98 only after hookCalls, the buffer length,
    // driver data and hook were recorded.
    if (hook->channel != client->channel) {
        return 98;
    }
    hook->clientData = client;
    hook->maximumWriteSize = client->maximumWriteSize;
    hook->queueVirtualWrite = &clientQueueVirtualWrite;
    return client->hookAnswer;
}

int clientQueueVirtualWrite(void* clientData, std::uint16_t channel, IcaMemorySection* sections, std::uint16_t count,
                            std::uint16_t flags) {
    auto* client = static_cast<FakeClient*>(clientData);
    // Only one section, on the opened channel, with no flags, is served; anything else sets
    // badWriteArguments and is neither offered nor accepted.
    if (channel != client->channel || count != 1 || flags != 0 || sections == nullptr) {
        client->badWriteArguments = true;
        return 97;
    }
    Bytes packet(sections->data, sections->data + sections->length);
    client->offered.push_back(packet);
    // Without an answer function every packet is accepted; a nonzero answer leaves the packet only
    // in offered and goes back to the plug-in.
    const int rc = client->answer ? client->answer(packet) : 0;
    if (rc == 0) {
        client->accepted.push_back(packet);
    }
    return rc;
}

}  // namespace harness
