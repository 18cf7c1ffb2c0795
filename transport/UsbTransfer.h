// Blocking control, bulk and interrupt transfers with the results of libusb's
// own synchronous calls, safe to run from several threads on one handle.
//
// libusb 1.0.26 and older signal a synchronous transfer's end and then still
// read the transfer, while the waiting thread may already have freed it; that
// happens whenever one thread's event handling completes another thread's
// transfer. Here the end is signalled last, without taking any library lock
// (1.0.27 and later already hold the event-waiter lock around callbacks), and
// only the waiting thread touches the transfer afterwards.
#pragma once

#include <libusb.h>

#include <cstdint>

// As libusb_control_transfer: the count moved or a libusb error code.
int usbControlTransfer(libusb_context* context, libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                       uint16_t value, uint16_t index, uint8_t* data, uint16_t length, unsigned timeoutMs);

// As libusb_bulk_transfer or libusb_interrupt_transfer (type
// LIBUSB_TRANSFER_TYPE_BULK or LIBUSB_TRANSFER_TYPE_INTERRUPT): 0 with
// `transferred` set, or a libusb error code.
int usbDataTransfer(libusb_context* context, libusb_device_handle* handle, uint8_t type, uint8_t endpoint,
                    uint8_t* data, int length, int* transferred, unsigned timeoutMs);
