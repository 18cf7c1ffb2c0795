// Streams that forward every operation to a wrapped stream. The wrapped
// stream is borrowed: it must outlive the filter, which never closes or
// deletes it.
#pragma once

#include "quorb/InputStream.h"
#include "quorb/OutputStream.h"

namespace quorb {

class FilterInputStream : public InputStream {
public:
    // Throws InvalidArgument for a null stream.
    explicit FilterInputStream(InputStream* aStream);

    int read(void* aBuffer, int aLen) override;
    // Leaves the wrapped stream open.
    void close() override;
    int seek(int aPos) override;
    int tell() override;
    std::int64_t seek64(std::int64_t aPos) override;
    std::int64_t tell64() override;
    // available() is left to the subclass.

protected:
    InputStream* mStream;
};

class FilterOutputStream : public OutputStream {
public:
    // Throws InvalidArgument for a null stream.
    explicit FilterOutputStream(OutputStream* aStream);

    // Flushes through this object's own flush(); the wrapped stream stays open.
    void close() override;
    void flush() override;
    int seek(int aPos) override;
    int tell() override;
    void write(const void* aBuffer, int aLen) override;
    std::int64_t seek64(std::int64_t aPos) override;
    std::int64_t tell64() override;

protected:
    OutputStream* mStream;
};

}  // namespace quorb
