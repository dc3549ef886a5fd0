/*
 * Replaces each listed label in a row by one kept label, using a lookup suited to the sample
 * width. The constructor prepares a value table for 1-byte samples, a bit set for 2-byte ones and
 * a sorted list for wider ones; relabel() picks the matching path by the same width. Relabelling
 * leaves the object unchanged, so the bands of a map share one.
 */
#include "pass/nodata_labels.hpp"

#include <algorithm>
#include <cstring>

namespace veldr {

NodataLabels::NodataLabels(std::size_t sample_bytes, std::uint64_t kept, const std::vector<std::uint64_t>& others)
    : sample_bytes_(sample_bytes), kept_(kept), byte_{} {
    // Starting from the identity lets values that are not listed pass through unchanged.
    for (unsigned v = 0; v < 256; ++v) byte_[v] = static_cast<std::uint8_t>(v);
    if (sample_bytes_ == 1) {
        for (std::uint64_t o : others) byte_[o & 0xff] = static_cast<std::uint8_t>(kept);
    } else if (sample_bytes_ == 2) {
        one_bits_.assign(65536 / 64, 0);
        // Label 130 sets bit 2 of word 2; o % 64 needs no mask, as 64 divides 65536.
        for (std::uint64_t o : others) one_bits_[(o & 0xffff) / 64] |= std::uint64_t{1} << (o % 64);
    } else {
        sorted_ = others;
        // The order serves both the binary search and the span taken from front() and back().
        std::sort(sorted_.begin(), sorted_.end());
        sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    }
}

template <class T>
void NodataLabels::relabel_wide(const T* from, T* to, std::size_t samples) const {
    const T kept = static_cast<T>(kept_);
    if (sample_bytes_ == 2) {
        for (std::size_t j = 0; j < samples; ++j) {
            const T v = from[j];
            to[j] = (one_bits_[v / 64] >> (v % 64)) & 1 ? kept : v;
        }
        return;
    }
    // Most samples lie outside the others' span, and are told so by two comparisons.
    const T low = static_cast<T>(sorted_.front()), high = static_cast<T>(sorted_.back());
    for (std::size_t j = 0; j < samples; ++j) {
        const T v = from[j];
        // With others 5 and 900, 1000 fails the span test, while 7 passes it but is not found and
        // stays 7.
        const bool other = v >= low && v <= high && std::binary_search(sorted_.begin(), sorted_.end(), v);
        to[j] = other ? kept : v;
    }
}

void NodataLabels::relabel(const std::uint8_t* from, std::uint8_t* to, std::size_t samples) const {
    // An empty list has no front() or back() for relabel_wide() to read, so the row is copied as
    // it is.
    if (sample_bytes_ != 2 && sample_bytes_ != 1 && sorted_.empty()) {
        if (from != to) std::memmove(to, from, samples * sample_bytes_);
        return;
    }
    // Rows are aligned to their samples' size (see trace.hpp).
    switch (sample_bytes_) {
        case 1:
            for (std::size_t j = 0; j < samples; ++j) to[j] = byte_[from[j]];
            break;
        case 2:
            relabel_wide(reinterpret_cast<const std::uint16_t*>(from), reinterpret_cast<std::uint16_t*>(to), samples);
            break;
        case 4:
            relabel_wide(reinterpret_cast<const std::uint32_t*>(from), reinterpret_cast<std::uint32_t*>(to), samples);
            break;
        default:
            relabel_wide(reinterpret_cast<const std::uint64_t*>(from), reinterpret_cast<std::uint64_t*>(to), samples);
            break;
    }
}

// Working in place is sound because each sample is read before its own position is written.
void NodataLabels::relabel(std::uint8_t* row, std::size_t samples) const {
    relabel(row, row, samples);
}

}  // namespace veldr
