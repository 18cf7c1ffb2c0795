// Where the device meets the serial and TCP links and the crypto objects,
// which are built in their own modules. Until the serial link and the key
// exchange are in, a serial device cannot be made and no pad gets a crypto
// object: pen data that arrive encrypted are logged and dropped.
#include <stdexcept>

#include "QXJCShared/lprintf.h"
#include "device/WQXDevice.h"
#include "device/WTcpProtocol.h"

std::unique_ptr<WProtocol> WQXDevice::createSerialLink(int port) {
    lprintf(1, "%s(): serial port %d: serial link not available\n", "WQXDevice", port);
    throw std::runtime_error("serial link not available");
}

std::unique_ptr<WProtocol> WQXDevice::createTcpLink(const std::string& address, std::string& label) {
    auto link = std::make_unique<WTcpProtocol>(address, static_cast<uint32_t>(m_replyTimeout.load()), this);
    link->getAddress().getText(label);
    return link;
}

void WQXDevice::setupCryptoForCaps() {
    lprintf(2, "%s(): encryption requested, but no crypto is available; pen data stay unencrypted\n",
            "processMessage");
}

bool WQXDevice::cryptoIsRsa() const {
    return false;
}

bool WQXDevice::decryptPenBlock(const uint8_t* /*in*/, uint8_t* /*out*/) {
    return false;
}

void WQXDevice::releaseCrypto() {
    // Nothing was ever made here; the owned object is deleted once crypto exists.
    m_pCrypt = nullptr;
    m_ownsCrypt = false;
}
