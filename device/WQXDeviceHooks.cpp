// Where the device meets the serial and TCP links and the crypto objects,
// which are built in their own modules.
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "QXJCShared/lprintf.h"
#include "quorb/CriticalSection.h"
#include "device/WCrypt.h"
#include "device/WQXDevice.h"
#include "device/WSerialProtocol.h"
#include "device/WTcpProtocol.h"

std::unique_ptr<WProtocol> WQXDevice::createSerialLink(int port) {
    return std::make_unique<WSerialProtocol>(static_cast<uint32_t>(port), this);
}

std::unique_ptr<WProtocol> WQXDevice::createTcpLink(const std::string& address, std::string& label) {
    auto link = std::make_unique<WTcpProtocol>(address, static_cast<uint32_t>(m_replyTimeout.load()), this);
    link->getAddress().getText(label);
    return link;
}

// --- Crypto objects ---------------------------------------------------------------
// The pads that name themselves STU-430, STU-530 or STU-540 take the
// process-wide RSA key pair, whose generation starts here in the background so
// that it is often ready by the first capture; every other pad gets a
// Diffie-Hellman object of its own. Runs on the link's receiving thread.
void WQXDevice::setupCryptoForCaps() {
    std::string name;
    {
        quorb::CriticalSection::Lock hold(m_lock);
        name = m_name;
    }
    const bool rsaModel = name.rfind("STU-540", 0) == 0 || name.rfind("STU-530", 0) == 0 ||
                          name.rfind("STU-430", 0) == 0;
    if (rsaModel) {
        WCrypt::RSAOaep& rsa = WCrypt::RSAOaep::instance();
        rsa.setConfig(m_config);
        rsa.ensureKeyReady(false);
        const char* current = nullptr;
        {
            quorb::CriticalSection::Lock hold(m_lock);
            m_pCrypt = &rsa;
            current = typeid(*m_pCrypt).name();
        }
        lprintf(5, "%s(): rsa: %s, m_pCrypt: %s\n", "processMessage", typeid(rsa).name(), current);
        return;
    }
    quorb::CriticalSection::Lock hold(m_lock);
    if (m_pCrypt == nullptr) {
        if (!m_ownedCrypt)
            m_ownedCrypt.reset(new WCrypt::DiffieHellman);
        m_pCrypt = m_ownedCrypt.get();
    }
}

bool WQXDevice::cryptoIsRsa() {
    return rsaCrypto() != nullptr;
}

WCrypt::RSAOaep* WQXDevice::rsaCrypto() {
    quorb::CriticalSection::Lock hold(m_lock);
    return dynamic_cast<WCrypt::RSAOaep*>(m_pCrypt);
}

WCrypt::DiffieHellman* WQXDevice::dhCrypto() {
    quorb::CriticalSection::Lock hold(m_lock);
    return dynamic_cast<WCrypt::DiffieHellman*>(m_pCrypt);
}

bool WQXDevice::hasCrypto() {
    quorb::CriticalSection::Lock hold(m_lock);
    return m_pCrypt != nullptr;
}

// Under the device lock, so that the object cannot change while it decrypts.
bool WQXDevice::decryptPenBlock(const uint8_t* in, uint8_t* out) {
    quorb::CriticalSection::Lock hold(m_lock);
    return m_pCrypt != nullptr && m_pCrypt->decryptBlock(in, out);
}

// Only once the link is gone: its threads decrypt with the object.
void WQXDevice::releaseCrypto() {
    {
        quorb::CriticalSection::Lock hold(m_lock);
        m_pCrypt = nullptr;
    }
    m_ownedCrypt.reset();
}

void WQXDevice::CryptoDelete::operator()(WCrypt::Algo* algo) const {
    delete algo;
}
