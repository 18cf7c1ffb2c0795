/*
 * Supplies the base-class 64-bit seek and tell, which throw NotImplemented for streams that do not
 * override them. Also supplies the filter streams, which forward each call unchanged to the stream
 * they wrap. FilterInputStream::close() does nothing to the wrapped stream, and
 * FilterOutputStream::close() only flushes it, so the wrapped stream stays open for whoever owns
 * it.
 */
#include "quorb/Exception.h"
#include "quorb/FilterStreams.h"
#include "quorb/InputStream.h"
#include "quorb/OutputStream.h"

namespace quorb {

// The argument is ignored; any stream that does not override seek64 or tell64 throws on every
// call.
std::int64_t InputStream::seek64(std::int64_t) {
    throw NotImplemented("InputStream::seek64(): not implemented");
}

std::int64_t InputStream::tell64() {
    throw NotImplemented("InputStream::tell64(): not implemented");
}

std::int64_t OutputStream::seek64(std::int64_t) {
    throw NotImplemented("OutputStream::seek64(): not implemented");
}

std::int64_t OutputStream::tell64() {
    throw NotImplemented("OutputStream::tell64(): not implemented");
}

FilterInputStream::FilterInputStream(InputStream* aStream) : mStream(aStream) {
    // A null stream is rejected at construction, so the forwarding methods below never check
    // mStream.
    if (!aStream) throw InvalidArgument("FilterInputStream: invalid argument aStream");
}

int FilterInputStream::read(void* aBuffer, int aLen) { return mStream->read(aBuffer, aLen); }
// Closing the filter leaves the wrapped stream open and readable.
void FilterInputStream::close() {}
int FilterInputStream::seek(int aPos) { return mStream->seek(aPos); }
int FilterInputStream::tell() { return mStream->tell(); }
std::int64_t FilterInputStream::seek64(std::int64_t aPos) { return mStream->seek64(aPos); }
std::int64_t FilterInputStream::tell64() { return mStream->tell64(); }

FilterOutputStream::FilterOutputStream(OutputStream* aStream) : mStream(aStream) {
    if (!aStream) throw InvalidArgument("FilterOutputStream: invalid argument aStream");
}

// Closing pushes pending bytes through flush() but does not close the wrapped stream.
void FilterOutputStream::close() { flush(); }
void FilterOutputStream::flush() { mStream->flush(); }
int FilterOutputStream::seek(int aPos) { return mStream->seek(aPos); }
int FilterOutputStream::tell() { return mStream->tell(); }
void FilterOutputStream::write(const void* aBuffer, int aLen) { mStream->write(aBuffer, aLen); }
std::int64_t FilterOutputStream::seek64(std::int64_t aPos) { return mStream->seek64(aPos); }
std::int64_t FilterOutputStream::tell64() { return mStream->tell64(); }

}  // namespace quorb
