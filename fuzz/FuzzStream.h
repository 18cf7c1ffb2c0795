// What the fuzz targets of the stream links share: the input taken byte by
// byte, and a stream cut into pieces of sizes the input gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace fuzzstream {

using Bytes = std::vector<std::uint8_t>;

// Takes the input's bytes one at a time; zeros once it is used up.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    std::uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }
    Bytes take(std::size_t n) {
        Bytes out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(next());
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Cuts streams into pieces of 1 + sizes[i] bytes in turn (whole when there
// are no sizes), the turn going on from one stream to the next. Each piece
// goes to push(data, n) in a block of its own size, so that a read past it is
// seen by the address sanitizer.
class Cutter {
public:
    explicit Cutter(Bytes sizes) : m_sizes(std::move(sizes)) {}
    template <typename Push>
    void cut(const Bytes& stream, Push push) {
        for (std::size_t at = 0; at < stream.size();) {
            std::size_t n = stream.size() - at;
            if (!m_sizes.empty())
                n = std::min<std::size_t>(n, m_sizes[m_next++ % m_sizes.size()] + 1u);
            std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[n]);
            std::memcpy(piece.get(), stream.data() + at, n);
            push(piece.get(), static_cast<std::uint32_t>(n));
            at += n;
        }
    }

private:
    const Bytes m_sizes;
    std::size_t m_next = 0;
};

}  // namespace fuzzstream
