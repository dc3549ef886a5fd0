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

// ParallelRows: the rows of a banded image, each band decoded by tasks of
// the worker pool while fill() copies the rows out in order. A band is
// decoded whole, or where it is wider than a thread should hold and its
// columns decode apart (a row of tiles), in pieces of whole columns side by
// side; piece i of them all goes into slot i % K of K, and each task takes a
// decoder that no other running task holds. Everything is allocated when it
// is made, and the first K pieces are handed out then. Past a band found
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
    class Decoders;
    ParallelRows(std::size_t stride, const BandSplit& split, std::size_t piece_bytes);

    // Pieces in all.
    std::uint64_t pieces() const { return split_.count() * across_; }
    // The bytes of a row piece p of a band covers.
    std::size_t piece_width(std::uint64_t p) const;
    // Hands out the decoding of piece into its slot.
    void decode(std::uint64_t piece);
    // Waits for every piece of band to be decoded in its slot: what decoding them found.
    Outcome wait_for(std::uint64_t band);
    // Gives the slots of the current band back, for their next pieces.
    void give_back();
    // Copies n rows of the current band from row `from` of it to dst.
    void copy_rows(std::uint8_t* dst, std::uint64_t from, std::size_t n) const;
    void stop();

    std::size_t stride_;                        // stride_: bytes of one row
    BandSplit split_;                           // split_: the image's rows in bands
    std::size_t piece_bytes_;                   // piece_bytes_: the bytes of a row one piece covers, but the last
    std::uint64_t across_ = 1;                  // across_: pieces side by side in a band
    std::vector<std::unique_ptr<Slot>> slots_;  // slots_: a piece's rows, for each piece decoded at once
    std::unique_ptr<Decoders> decoders_;        // decoders_: one for each task that runs at once
    std::unique_ptr<Tasks> tasks_;              // tasks_: the pieces being decoded; goes before the slots
    std::uint64_t next_ = 0;                    // next_: the row that fill() delivers next
    std::uint64_t band_ = 0;                    // band_: the band that row lies in
    bool held_ = false;                         // held_: band_ was found decoded, while fill() reads it
    Outcome damage_ = Outcome::converted;       // damage_: what was wrong with the bands delivered, once something was
    bool stopped_ = false;                      // stopped_: no band is decoded any more
};

}  // namespace veldr
