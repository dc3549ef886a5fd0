// How a conversion ended. The library reports; the program decides what to
// print and which exit status follows.
#pragma once

namespace veldr {

enum class Outcome {
    converted,                // the whole output was written from a complete input
    not_bmp,                  // the input does not begin with "BM"
    not_256_colour,           // the bits-per-pixel field is not 8, or the header ends before it
    unsupported_header,       // the info header size names no header kind that is read
    unsupported_compression,  // compression other than none or RLE8
    rle_top_down,             // RLE8 with a negative height, which no valid bitmap has
    bad_pixel_offset,         // the pixel data would start inside the headers
    zero_width,               // width field 0
    width_too_large,          // width above 2^31 - 1
    zero_height,              // height field 0
    truncated,                // a regular file that does not hold its declared pixels
    too_large,                // declared image above the pixel bound for compressed or streamed input
    too_wide,                 // declared row above the width bound for compressed or streamed input
    out_of_memory,            // the buffers of the run could not be allocated; the output was not opened
    output_refused,           // the output could not be opened (the opener said why)
    write_failed,             // the output did not take every byte
    read_failed,              // the input reported an error while being read
    short_input,              // a stream ended early: the output was finished with index 255
    damaged_rle,              // RLE8 data was damaged: the output was finished with index 0
};

}  // namespace veldr
