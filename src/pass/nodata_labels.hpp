// Several labels that draw no border, made one before the decision.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace veldr {

// NodataLabels: labels that draw no border besides the one the tracer
// keeps. A block holds two labels neither of which draws a border exactly
// where it does once each of them is read as the kept one, so each row is
// relabelled so before it is decided, and the tracers keep a single label.
class NodataLabels {
public:
    // Labels others, as the bits of samples of sample_bytes (1, 2, 4 or 8)
    // bytes in the rows' own byte order, each read as kept. Throws std::bad_alloc.
    NodataLabels(std::size_t sample_bytes, std::uint64_t kept, const std::vector<std::uint64_t>& others);
    // Reads every one of the first samples samples of row that is one of the others as the kept label.
    void relabel(std::uint8_t* row, std::size_t samples) const;
    // The same, the row read from from and written to to, which may be the same.
    void relabel(const std::uint8_t* from, std::uint8_t* to, std::size_t samples) const;

private:
    template <class T>
    void relabel_wide(const T* from, T* to, std::size_t samples) const;

    std::size_t sample_bytes_;             // sample_bytes_: bytes of a sample
    std::uint64_t kept_;                   // kept_: the label the others are read as
    std::array<std::uint8_t, 256> byte_;   // byte_: for 1-byte samples, each value as it is read
    std::vector<std::uint64_t> one_bits_;  // one_bits_: for 2-byte samples, a bit a value, set for the others
    std::vector<std::uint64_t> sorted_;    // sorted_: for wider samples, the others in order
};

}  // namespace veldr
