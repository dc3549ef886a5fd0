// make_seeds DIR: writes the seed corpus, valid and damaged bitmaps of every kind.
#include <cstdio>
#include <string>

#include "../tests/support.hpp"
#ifdef VELDR_PNG
#include "../tests/png_support.hpp"
#endif
#ifdef VELDR_TIFF
#include "../tests/tiff_support.hpp"
#endif
#ifdef VELDR_NIFTI
#include "../tests/nifti_support.hpp"
#endif

using namespace veldr::test;

namespace {

// A short write and a failed close both count as failure, since buffered bytes may reach the disk
// only when the file is closed. The folder must exist already: fopen makes files, not directories.
bool save(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // The write's result is kept before the close, and fclose stands first in the return, so the
    // handle is released after a short write too. An empty b succeeds, because 0 bytes written
    // equals its size.
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

// A negative height means rows stored top first, so its absolute value gives the number of rows:
// -4 and 4 both make four rows of seven 1s. The lone 2 in row 1, column 3 lies away from the edges
// and needs at least two rows. It gives the 2 x 2 blocks around it two labels.
Bmp picture(std::uint32_t info_size, std::int32_t height) {
    Bmp s;
    s.info_size = info_size;
    s.width = 7;
    s.height = height;
    s.palette_entries = 16;
    Picture p = flat(7, static_cast<std::size_t>(height < 0 ? -height : height), 1);
    p[1][3] = 2;
    s.rows = p;
    return s;
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 when a save failed and 0 otherwise. Each save stands
// to the right of &=, which does not short-circuit, so one failed file does not keep the later
// ones from being written.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    bool ok = true;
    for (std::uint32_t info : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
        ok &= save(dir + "/kind-" + std::to_string(info) + ".bmp", build(picture(info, 4)));
    ok &= save(dir + "/top-down.bmp", build(picture(40, -4)));
    Bmp rle = picture(40, 4);
    rle.compression = 1;
    rle.data = {3, 1, 0, 3, 1, 2, 1, 0, 0, 0, 2, 0, 1, 2, 0, 0, 0, 2, 2, 1, 7, 5, 0, 0, 0, 1};
    ok &= save(dir + "/rle8.bmp", build(rle));
    // Only the packed bytes change here; the header fields are those of rle8.bmp.
    rle.data = {9, 1, 0, 2, 200, 9, 0, 5, 1};
    ok &= save(dir + "/rle8-damaged.bmp", build(rle));
    Bytes cut = build(picture(40, 4));
    // The bitmap is built whole and cut afterwards, so its header still declares all four rows
    // while the last 5 bytes are gone.
    cut.resize(cut.size() - 5);
    ok &= save(dir + "/truncated.bmp", cut);
    const std::string greymap = "P5\n# a comment\n5 4\n255\n";
    Bytes pgm(greymap.begin(), greymap.end());
    // The picture is 7 wide and the header says 5, so the first five labels of each row are taken:
    // 4 x 5 = 20 bytes, the 2 in column 3 among them. The loop binds to a member of the temporary
    // Bmp, which keeps that object alive until the loop ends.
    for (const Bytes& row : picture(40, 4).rows) pgm.insert(pgm.end(), row.begin(), row.begin() + 5);
    ok &= save(dir + "/grey.pgm", pgm);
    // A maximum above 255 makes each PGM sample two bytes, high byte first. The 20 samples of 5 x
    // 4 therefore take 40 bytes: sample 0 is 1, 2, which reads as 258, and sample 1 is 2, 1, which
    // reads as 513.
    const std::string deep_header = "P5\n5 4\n65535\n";
    Bytes deep(deep_header.begin(), deep_header.end());
    for (int i = 0; i < 20; ++i) {  // labels whose two bytes differ, and each other's reversed
        deep.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 1 : 2));
        deep.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 2 : 1));
    }
    ok &= save(dir + "/grey-16.pgm", deep);
#ifdef VELDR_PNG
    // The labels stay at 3 or below because this picture is also encoded at 2 bits a sample
    // further down. The 1-bit seed uses a flat picture of 1s instead.
    Picture p = flat(9, 6, 1);
    p[2][3] = 3;
    p[4][7] = 2;
    ok &= save(dir + "/palette-4.png", encode_png(p, PngKind{SPNG_COLOR_TYPE_INDEXED, 4, false}));
    ok &= save(dir + "/grey-1-interlaced.png", encode_png(flat(9, 6, 1), PngKind{SPNG_COLOR_TYPE_GRAYSCALE, 1, true}));
    ok &= save(dir + "/grey-8.png", encode_png(p, PngKind{SPNG_COLOR_TYPE_GRAYSCALE, 8, false}));
    std::vector<std::vector<std::uint16_t>> wide_labels(6, std::vector<std::uint16_t>(9, 0x0102));
    wide_labels[2][3] = 0x0201;
    wide_labels[4][7] = 65535;
    ok &= save(dir + "/grey-16.png", encode_png16(wide_labels, false));
    ok &= save(dir + "/grey-16-interlaced.png", encode_png16(wide_labels, true));
    Bytes png_cut = encode_png(p, PngKind{SPNG_COLOR_TYPE_INDEXED, 8, false});
    // The closing IEND chunk takes 12 bytes, so a cut of 20 also removes the last 8 bytes of the
    // chunk before it.
    png_cut.resize(png_cut.size() - 20);
    ok &= save(dir + "/cut.png", png_cut);
    // Ancillary chunks in front of the image data and behind it, kept and not.
    Bytes z = {'k', 0, 0};
    const Bytes text = {'t', 'e', 'x', 't'};
    Bytes packed(64);
    // compress reads this as the room in packed and replaces it with the length used, so only that
    // many bytes are copied into z, behind its keyword, the ending zero and the method byte 0.
    uLongf packed_size = static_cast<uLongf>(packed.size());
    compress(packed.data(), &packed_size, text.data(), static_cast<uLong>(text.size()));
    z.insert(z.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_size));
    // The lengths are given explicitly because the literals hold zero bytes, at which a plain
    // string would end: "Title", a zero and "map" make 9. The pHYs bytes give 2835 pixels per
    // metre on both axes (0x0b13), then unit 1, the metre.
    const Bytes before = joined({png_chunk("tEXt", std::string("Title\0map", 9)), png_chunk("zTXt", z),
                                 png_chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9))});
    const Bytes after = joined({png_chunk("zTXt", z), png_chunk("tEXt", std::string("Author\0veldr", 12))});
    ok &= save(dir + "/chunks.png",
               rebuilt_png(encode_png(p, PngKind{SPNG_COLOR_TYPE_INDEXED, 4, false}), before, after));
    // The same chunks around an interlaced image whose data lies in chunks of 7 bytes.
    const Bytes interlaced = encode_png(p, PngKind{SPNG_COLOR_TYPE_GRAYSCALE, 2, true});
    const Bytes stream = zlib_stream(interlaced);
    ok &= save(dir + "/chunks-interlaced.png", rebuilt_png(interlaced, before, after, &stream, 7));
    Bytes bad_text = rebuilt_png(interlaced, {}, after);
    // IEND fills the last 12 bytes, so the 13th from the end is the last checksum byte of the
    // chunk before it. That chunk is the tEXt only because it comes last in after; keep that
    // order.
    bad_text[bad_text.size() - 13] ^= 1;  // the checksum of the text in front of the end mark
    ok &= save(dir + "/text-checksum.png", bad_text);
    // Rows that change, which the encoder stores with several filters.
    Picture ramps = flat(23, 8, 0);
    // Even rows rise by 9 a column and reach at most 22 * 9 + 6 = 204, so they never wrap. Odd
    // rows follow a square reduced modulo 251: row 1, column 16 gives (256 + 7) % 251 = 12.
    for (std::size_t r = 0; r < ramps.size(); ++r)
        for (std::size_t j = 0; j < ramps[r].size(); ++j)
            ramps[r][j] = static_cast<std::uint8_t>(r % 2 == 0 ? j * 9 + r : (j * j + r * 7) % 251);
    ok &= save(dir + "/filters.png", encode_png(ramps, PngKind{SPNG_COLOR_TYPE_GRAYSCALE, 8, false}));
    // A colour-coded mask: each colour one label.
    ok &= save(dir + "/colour-rgb.png", encode_png(p, PngKind{SPNG_COLOR_TYPE_TRUECOLOR, 8, false}));
#endif
#ifdef VELDR_TIFF
    // At 19 x 7 the picture is no multiple of the 16-pixel tiles used below, so it takes two tiles
    // side by side, both reaching past the image. The label 2 needs at least two bits, hence the
    // flat picture for the 1-bit file.
    Picture t = flat(19, 7, 1);
    t[3][5] = 2;
    TiffKind strips;
    strips.compression = COMPRESSION_LZW;
    write_tiff(dir + "/strips-lzw.tif", t, strips);
    TiffKind tiles;
    tiles.tile = 16;
    tiles.bits = 4;
    tiles.bottom_up = true;
    write_tiff(dir + "/tiles-bottom-left.tif", t, tiles);
    TiffKind colour;
    colour.photometric = PHOTOMETRIC_RGB;
    colour.samples = 3;
    colour.tile = 16;
    colour.compression = COMPRESSION_ADOBE_DEFLATE;
    write_tiff(dir + "/colour-rgb-tiles.tif", t, colour);
    TiffKind big;
    big.big = true;
    big.bits = 1;
    big.photometric = PHOTOMETRIC_MINISWHITE;
    write_tiff(dir + "/big-1-bit.tif", flat(19, 7, 1), big);
    TiffKind deep_tiff;
    deep_tiff.bits = 16;
    deep_tiff.photometric = PHOTOMETRIC_MINISBLACK;
    deep_tiff.compression = COMPRESSION_ADOBE_DEFLATE;
    write_tiff(dir + "/grey-16-deflate.tif", t, deep_tiff);
    // Signed 32-bit labels, tiled, and a stack of three pages with an
    // overview between them, each page declaring its nodata value.
    TiffKind signed_tiff;
    signed_tiff.bits = 32;
    signed_tiff.sample_format = SAMPLEFORMAT_INT;
    signed_tiff.photometric = PHOTOMETRIC_MINISBLACK;
    signed_tiff.compression = COMPRESSION_ADOBE_DEFLATE;
    signed_tiff.tile = 16;
    write_tiff(dir + "/signed-32-tiles.tif", t, signed_tiff);
    // 0x0102 is 258 and 0x0201 is 513, the numbers the first and third pages carry as text; the
    // second and last carry none. A page's nodata is thus one of its own labels.
    const Labels page(5, std::vector<std::uint16_t>(6, 0x0102));
    Labels other = page;
    other[2][3] = 0x0201;
    write_stack(dir + "/stack.tif", {Page{page, false, std::string("258")}, Page{other, true, {}},
                                     Page{other, false, std::string("513")}, Page{page, false, {}}});
    // Sparse files, some strips or tiles without bytes, read as the nodata
    // declared; a stack whose chain of pages is cut; strip arrays shorter
    // than the image needs.
    TiffKind sparse_strips;
    sparse_strips.photometric = PHOTOMETRIC_MINISBLACK;
    // Seven rows at two a strip make strips 0 to 3, the last of one row. Taking away strips 0 and
    // 2 empties rows 0, 1, 4 and 5, while the label 2 in row 3 keeps its bytes in strip 1.
    sparse_strips.rows_per_strip = 2;
    sparse_strips.nodata = "1";
    write_tiff(dir + "/sparse-strips.tif", t, sparse_strips);
    // The file is written by libtiff first, then read back, edited in memory and saved over
    // itself.
    Bytes sparse = file_bytes(dir + "/sparse-strips.tif");
    make_absent(sparse, {0, 2});
    ok &= save(dir + "/sparse-strips.tif", sparse);
    // The copy keeps the signed sample format, the 16-pixel tiles and the deflate compression;
    // -9999 fits signed 16-bit samples, not unsigned ones.
    TiffKind sparse_tiles = signed_tiff;
    sparse_tiles.bits = 16;
    sparse_tiles.nodata = "-9999";
    // 40 x 20 pixels in tiles of 16 need three across and two down, numbered 0 to 5 row by row.
    // Tile 1 is the top middle one and tile 3 the bottom left.
    write_tiff(dir + "/sparse-tiles.tif", flat(40, 20, 1), sparse_tiles);
    sparse = file_bytes(dir + "/sparse-tiles.tif");
    make_absent(sparse, {1, 3});
    ok &= save(dir + "/sparse-tiles.tif", sparse);
    // stack.tif must have been written by now. Four bytes of 0xff read as 4294967295 in either
    // byte order, an offset far beyond the end of this small file.
    Bytes cut_chain = file_bytes(dir + "/stack.tif");
    const std::size_t last_link = next_links(cut_chain).back();
    for (int b = 0; b < 4; ++b) cut_chain[last_link + static_cast<std::size_t>(b)] = 0xff;
    ok &= save(dir + "/stack-cut.tif", cut_chain);
    // 20 rows at 4 a strip need five strips, but the arrays below list two. These 32 bytes fill
    // just those two, each 4 x 4 one-byte pixels.
    Bytes few(32, 1);
    ok &= save(dir + "/strips-short-arrays.tif",
               hand_made_tiff({{TIFFTAG_IMAGEWIDTH, TIFF_LONG, {4}},
                               {TIFFTAG_IMAGELENGTH, TIFF_LONG, {20}},
                               {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}},
                               {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK}},
                               {TIFFTAG_STRIPOFFSETS, TIFF_LONG, {0, 16}},
                               {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {4}},
                               {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {16, 16}}},
                              few));
    // Every compression the installed libtiff has: written by libtiff where
    // it encodes them, else raw pixels under the compression's tag.
    struct Seed {
        // Becomes part of the file name, so two entries with one name would overwrite each other.
        const char* name;
        int compression, bits, photometric, predictor;
        bool encoded;  // encoded: libtiff writes it
    };
    // The entries are filled by position, so a change in the order of Seed's fields must be made
    // in every row here.
    const Seed codecs[] = {
        {"ccitt-rle", COMPRESSION_CCITTRLE, 1, PHOTOMETRIC_MINISWHITE, 0, true},
        {"ccitt-rlew", COMPRESSION_CCITTRLEW, 1, PHOTOMETRIC_MINISWHITE, 0, false},
        {"g3", COMPRESSION_CCITTFAX3, 1, PHOTOMETRIC_MINISWHITE, 0, true},
        {"g4", COMPRESSION_CCITTFAX4, 1, PHOTOMETRIC_MINISWHITE, 0, true},
        {"jbig", COMPRESSION_JBIG, 1, PHOTOMETRIC_MINISWHITE, 0, true},
        {"jpeg", COMPRESSION_JPEG, 8, PHOTOMETRIC_MINISBLACK, 0, true},
        {"old-jpeg", COMPRESSION_OJPEG, 8, PHOTOMETRIC_MINISBLACK, 0, false},
        {"deflate-predictor", COMPRESSION_ADOBE_DEFLATE, 8, PHOTOMETRIC_MINISBLACK, PREDICTOR_HORIZONTAL, true},
        {"lzma", COMPRESSION_LZMA, 8, PHOTOMETRIC_MINISBLACK, 0, true},
        {"zstd", COMPRESSION_ZSTD, 8, PHOTOMETRIC_MINISBLACK, 0, true},
        {"lerc", COMPRESSION_LERC, 8, PHOTOMETRIC_MINISBLACK, 0, true},
        {"webp", COMPRESSION_WEBP, 8, PHOTOMETRIC_MINISBLACK, 0, false},
        {"pixarlog", COMPRESSION_PIXARLOG, 8, PHOTOMETRIC_MINISBLACK, 0, true},
        {"packbits", COMPRESSION_PACKBITS, 8, PHOTOMETRIC_MINISBLACK, 0, true},
        {"next", COMPRESSION_NEXT, 2, PHOTOMETRIC_MINISBLACK, 0, false},
        {"thunderscan", COMPRESSION_THUNDERSCAN, 4, PHOTOMETRIC_MINISBLACK, 0, false},
        {"sgilog", COMPRESSION_SGILOG, 8, PHOTOMETRIC_MINISBLACK, 0, false},
    };
    for (const Seed& c : codecs) {
        // A codec left out of the installed libtiff is passed over without counting as a failure,
        // so the number of seeds depends on the library.
        if (!TIFFIsCODECConfigured(static_cast<std::uint16_t>(c.compression))) continue;
        TiffKind k;
        // Without an encoder the file is first written uncompressed, and its compression tag is
        // overwritten afterwards; the pixels stay raw under a tag that says otherwise.
        k.compression = c.encoded ? c.compression : COMPRESSION_NONE;
        k.bits = c.bits;
        k.photometric = c.photometric;
        k.predictor = c.predictor;
        // libtiff takes JPEG strips only in multiples of 8 rows. For this 7-row picture that means
        // one strip, where 4 makes strips of 4 and 3 rows.
        k.rows_per_strip = c.compression == COMPRESSION_JPEG ? 8 : 4;
        const std::string path = dir + "/codec-" + c.name + ".tif";
        Picture codec_picture = flat(19, 7, 1);
        // The highest value the depth holds: 3 for 2 bits, 15 for 4, 255 for 8. At 1 bit it is 1,
        // the same as the background, so those pictures are uniform.
        codec_picture[3][5] = static_cast<std::uint8_t>((1u << c.bits) - 1);
        write_tiff(path, codec_picture, k);
        if (!c.encoded) {
            Bytes raw = file_bytes(path);
            set_tag(raw, TIFFTAG_COMPRESSION, static_cast<std::uint32_t>(c.compression));
            ok &= save(path, raw);
        }
    }
#endif
#ifdef VELDR_NIFTI
    // NIfTI headers of both versions and byte orders, images and volumes,
    // plain and gzip'd, and headers the reader refuses or finds damaged.
    const auto nifti = [](int version, bool big, int datatype, std::vector<std::int64_t> dims) {
        Nifti n;
        n.version = version;
        n.big_endian = big;
        n.datatype = datatype;
        n.dims = std::move(dims);
        std::int64_t voxels = 1;
        for (std::int64_t d : n.dims) voxels *= d;
        // Multiples of 7 are tested first: voxel 5 gets 300, but voxel 35 gets 2. Voxel 0 gets 2
        // as well. The count is the product of the sides, 60 for 5 x 4 x 3.
        for (std::int64_t i = 0; i < voxels; ++i) n.labels.push_back(i % 7 == 0 ? 2 : i % 5 == 0 ? 300 : 1);
        return n;
    };
    ok &= save(dir + "/image.nii", file_of(nifti(1, false, DT_UINT8, {6, 5})));
    ok &= save(dir + "/volume-big-endian.nii", file_of(nifti(1, true, DT_INT16, {5, 4, 3})));
    ok &= save(dir + "/volume-2.nii", file_of(nifti(2, false, DT_UINT32, {4, 4, 3})));
    ok &= save(dir + "/image-2-big-endian.nii.gz", gzip(file_of(nifti(2, true, DT_INT8, {6, 5}))));
    ok &= save(dir + "/volume.nii.gz", gzip(file_of(nifti(1, false, DT_UINT16, {5, 4, 3})), 200));
    Nifti lying = nifti(1, false, DT_UINT8, {6, 5});
    // 540 is the header size of NIfTI-2, while this is a version 1 image, whose header is 348
    // bytes.
    lying.sizeof_hdr = 540;
    ok &= save(dir + "/size-field-lies.nii", file_of(lying));
    Nifti far = nifti(1, false, DT_UINT8, {6, 5});
    // A NIfTI-1 header of 348 bytes and 30 one-byte voxels are both small beside this offset.
    far.vox_offset = 4000;
    ok &= save(dir + "/voxels-past-end.nii", file_of(far));
    ok &= save(dir + "/float.nii", file_of(nifti(1, false, DT_FLOAT32, {4, 3})));
    ok &= save(dir + "/time-series.nii", file_of(nifti(1, false, DT_UINT8, {3, 3, 1, 2})));
    Bytes bad_crc = gzip(file_of(nifti(1, false, DT_UINT8, {6, 5, 2})));
    // A gzip stream ends in a 4-byte CRC and a 4-byte length, so the sixth byte from the end lies
    // in the CRC. The packed data stays intact and only the check fails.
    bad_crc[bad_crc.size() - 6] ^= 1;
    ok &= save(dir + "/bad-checksum.nii.gz", bad_crc);
#endif
    return ok ? 0 : 1;
}
