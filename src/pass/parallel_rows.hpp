// Rows decoded ahead in bands on several threads, delivered in order as a
// stream, for a pass that reads rows one block at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/rows.hpp"
#include "core/workers.hpp"
#include "pass/band_split.hpp"
#include "veldr/veldr.hpp"

namespace veldr {

// ParallelRows: the rows of a banded image, each band decoded by a task of
// the worker pool into one of K slots (band i into slot i % K) while fill()
// copies the rows out of the slots in order. Everything is allocated when it
// is made, and the first K bands are handed out then. Past a band found
// damaged, and past the last row, rows are 0, and status() says what was
// wrong once fill() has reached that band.
class ParallelRows final : public RowSource {
public:
    // default_band_bytes: about what one thread decodes at a time. Handing a band
    // from one thread to another costs more than a small strip's decoding,
    // so many small strips make one band.
    static constexpr std::uint64_t default_band_bytes = std::uint64_t{1} << 20;

    // Rows of height rows, stride bytes each, from bands on at most threads
    // threads, each band about band_bytes of whole strips, holding at most
    // max_bytes in slots and decoders, the image's own decoder counted among
    // them; null where fewer than two threads fit or a decoder cannot be had.
    // Throws std::bad_alloc.
    static std::unique_ptr<ParallelRows> make(BandedRows& bands, std::size_t stride, std::uint64_t height,
                                              unsigned threads, std::uint64_t max_bytes,
                                              std::uint64_t band_bytes = default_band_bytes);
    ~ParallelRows() override;
    ParallelRows(const ParallelRows&) = delete;
    ParallelRows& operator=(const ParallelRows&) = delete;

    std::size_t stride() const override { return stride_; }
    void fill(std::uint8_t* dst, std::size_t count) override;
    // Drops the bands not yet started and waits for those being decoded.
    void finish() override;
    Outcome status() const override { return damage_; }

private:
    struct Slot;
    ParallelRows(std::size_t stride, const BandSplit& split);

    // Hands out the decoding of band into its slot.
    void decode(std::uint64_t band);
    // Waits for band to be decoded in its slot.
    Slot& wait_for(std::uint64_t band);
    // Gives the slot of the current band back, for its next band.
    void give_back();
    void stop();

    std::size_t stride_;                        // stride_: bytes of one row
    BandSplit split_;                           // split_: the image's rows in bands
    std::vector<std::unique_ptr<Slot>> slots_;  // slots_: a band's rows and a decoder, for each task at once
    std::unique_ptr<Tasks> tasks_;              // tasks_: the bands being decoded; goes before the slots
    std::uint64_t next_ = 0;                    // next_: the row that fill() delivers next
    std::uint64_t band_ = 0;                    // band_: the band that row lies in
    Slot* held_ = nullptr;                      // held_: the slot band_ was found decoded in, while fill() reads it
    Outcome damage_ = Outcome::converted;       // damage_: what was wrong with the bands delivered, once something was
    bool stopped_ = false;                      // stopped_: no band is decoded any more
};

}  // namespace veldr
