/*
 * Out-of-line constructor and destructor, plus a default sendBulk that sends nothing.
 */
#include "device/WProtocol.h"

WProtocol::WProtocol() = default;

WProtocol::~WProtocol() = default;

void WProtocol::sendBulk(uint8_t, const uint8_t*, uint32_t, uint32_t) {}
