// The program's face: its arguments, what it prints and where, the exit status
// of every refusal and warning, the names it takes and the streams it reads and writes.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "e2e_harness.hpp"

namespace veldr::test {
namespace {

TEST_F(Program, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    const std::string out = quote((dir / "out.bmp").string());
    for (const std::string& args : {std::string(), quote(good.string()), quote(good.string()) + " " + out + " extra"}) {
        const Ran r = shell("VELDR " + args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, usage);
    }
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
}

// --help and --version succeed on standard output: the help says what the
// program does, how the output's format is chosen, every option and the exit
// statuses; the version names the build's formats and libraries.
TEST_F(Program, HelpAndVersionSayWhatTheyShouldAndSucceed) {
    for (const char* arg : {"--help", "-h", "--help -q", "a.bmp --help"}) {
        SCOPED_TRACE(arg);
        const Ran r = shell(std::string("VELDR ") + arg);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: veldr [OPTION]... INPUT OUTPUT\n", 0), 0u) << r.out;
        for (const char* line : {"-f, --format=FORMAT", "-q, --quiet", "-h, --help", "--version", "Exit status: 0",
                                 "and as BMP for any other name", "\"-\" is standard", "man veldr"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line;
        for (const std::string& row : lines_of(r.out)) EXPECT_LE(row.size(), 79u) << row;
    }
    // Every option the help names, the manual describes.
    std::ifstream page(std::string(VELDR_SOURCE_DIR) + "/docs/veldr.1");
    const std::string manual(std::istreambuf_iterator<char>(page), {});
    const std::string options = manual.substr(manual.find(".SH OPTIONS"));
    const Ran help = shell("VELDR --help");
    for (const std::string& row : lines_of(help.out)) {
        const std::size_t at = row.find("--");
        if (row.rfind("  -", 0) != 0 || at == std::string::npos || row.size() < at + 3 || row[at + 2] == ' ') continue;
        const std::string option = row.substr(at + 2, row.find_first_of(" =", at) - at - 2);
        EXPECT_NE(options.find("\\-\\-" + option), std::string::npos) << option;
    }
    const Ran v = shell("VELDR --version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind(std::string("VELDR version ") + VELDR_VERSION + "\nReads and writes BMP", 0), 0u) << v.out;
    EXPECT_NE(v.out.find("PGM\n"), std::string::npos) << v.out;
#if defined(VELDR_PNG) && defined(VELDR_TIFF)
    if (std::getenv("VELDR_COMMAND") == nullptr) {  // the build beside these tests
        EXPECT_NE(v.out.find("libspng "), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("libtiff "), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("zlib "), std::string::npos) << v.out;
    }
#endif
}

// The command line as GNU tools take it: options anywhere, "--" ending them,
// "-" for the standard streams; every mistake a usage error (status 2) with
// one line that names it, and nothing read or written.
TEST_F(Program, EveryArgumentIsTakenOrNamed) {
    const std::string in = quote(good.string());
    const Bytes bmp_map = convert_bytes(plain_bmp(picture)).out;
    struct Case {
        const char* name;
        std::string args;  // after the program's name; OUT stands for the output's name
        const char* out;   // the output's name
        int status;
        std::string said;  // the first line printed, or all of it where no line is expected
        char map;          // 'B' BMP, 'G' PGM, 'N' a BMP with index 8 as nodata, 0 none
    };
    const Case cases[] = {
        {"two names", in + " OUT", "map.bmp", 0, "", 'B'},
        {"--format before", "--format=pgm " + in + " OUT", "map.bmp", 0, "", 'G'},
        {"--format between", in + " --format pgm OUT", "map.bmp", 0, "", 'G'},
        {"-f after", in + " OUT -f PGM", "map.png", 0, "", 'G'},
        {"-f joined", "-fpgm " + in + " OUT", "map.bmp", 0, "", 'G'},
        {"-- before a name that looks like an option", "-- " + in + " OUT", "-map.bmp", 0, "", 'B'},
        {"unknown long option", "--frobnicate " + in + " OUT", "map.bmp", 2, "veldr: unknown option '--frobnicate'", 0},
        {"unknown short option", in + " -x OUT", "map.bmp", 2, "veldr: unknown option '-x'", 0},
        {"unknown option with a value", "--colour=red " + in + " OUT", "map.bmp", 2, "veldr: unknown option '--colour'",
         0},
        {"a missing value", in + " OUT --format", "map.bmp", 2, "veldr: option '--format' needs a value: FORMAT", 0},
        {"a format not written", "-f jpeg " + in + " OUT", "map.bmp", 1,
         "Cannot write that format: the map is written as BMP", 0},
        {"an empty format", "--format= " + in + " OUT", "map.bmp", 2, "veldr: --format '': the map is written as BMP",
         0},
        {"a value where none is taken", "--quiet=yes " + in + " OUT", "map.bmp", 2,
         "veldr: option '--quiet' takes no value", 0},
        {"--nodata", in + " --nodata 8 OUT", "map.bmp", 0, "", 'N'},
        {"--nodata outside the samples", in + " --nodata=256 OUT", "map.bmp", 1,
         "The nodata value lies outside the range of the image's samples\n", 0},
        {"--nodata not a number", in + " --nodata=eight OUT", "map.bmp", 2,
         "veldr: --nodata 'eight': a whole number is needed", 0},
        {"--nodata in hexadecimal", in + " --nodata 0x08 OUT", "map.bmp", 0, "", 'N'},
        {"--nodata a list", in + " --nodata 200,8,9 OUT", "map.bmp", 0, "", 'N'},
        {"--nodata again", in + " --nodata 200 --nodata=8 OUT", "map.bmp", 0, "", 'N'},
        {"--nodata a list with a label out of range", in + " --nodata 8,256 OUT", "map.bmp", 1,
         "The nodata value lies outside the range of the image's samples\n", 0},
        {"--nodata a list ending in a comma", in + " --nodata 8, OUT", "map.bmp", 2,
         "veldr: --nodata '8,': a whole number is needed", 0},
        {"--nodata a list with an empty label", in + " --nodata 1,,8 OUT", "map.bmp", 2,
         "veldr: --nodata '1,,8': a whole number is needed", 0},
        {"--nodata 0x and no digits", in + " --nodata 0x OUT", "map.bmp", 2,
         "veldr: --nodata '0x': a whole number is needed", 0},
        {"--nodata 0x and no hexadecimal", in + " --nodata 0x8g OUT", "map.bmp", 2,
         "veldr: --nodata '0x8g': a whole number is needed", 0},
        {"--bits 1 into a BMP", in + " --bits 1 OUT", "map.bmp", 1, "Cannot write a map of that many bits a pixel:", 0},
        {"--bits neither 8 nor 1", in + " --bits=2 OUT", "map.tif", 1,
         "Cannot write a map of that many bits a pixel:", 0},
        {"--bits not a number", in + " --bits=eight OUT", "map.tif", 2,
         "veldr: --bits 'eight': a map pixel has 8 bits, or 1", 0},
        {"--tiles into a BMP", in + " --tiles 32 OUT", "map.bmp", 1, "Cannot write tiles of that side:", 0},
        {"--tiles not a multiple of 16", in + " --tiles 100 OUT", "map.tif", 1, "Cannot write tiles of that side:", 0},
        {"--tiles below 0", in + " --tiles -16 OUT", "map.tif", 2,
         "veldr: --tiles '-16': a tile side is a multiple of 16 pixels, from 16 to 65536", 0},
        {"--tiles not a number", in + " --tiles=big OUT", "map.tif", 2,
         "veldr: --tiles 'big': a tile side is a multiple of 16 pixels", 0},
        {"--bigtiff into a BMP", in + " --bigtiff OUT", "map.bmp", 1, "Cannot write a BigTIFF in that format:", 0},
        {"--cog into a BMP", in + " --cog OUT", "map.bmp", 1, "Cannot write a cloud-optimized map in that format:", 0},
        {"three names", in + " OUT extra", "map.bmp", 2, usage, 0},
        {"one name and an option", "-q " + in, "map.bmp", 2, usage, 0},
    };
    const bool writes_tiff = program_handles("TIFF");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / c.out;
        if (!writes_tiff && out.extension() == ".tif" && c.status == 1) continue;
        std::string args = c.args;
        if (args.find("OUT") != std::string::npos) args.replace(args.find("OUT"), 3, quote(out.string()));
        const Ran r = shell("cd " + quote(dir.string()) + " && VELDR " + args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 2 && c.said != usage) {
            const std::vector<std::string> said = lines_of(r.out);
            ASSERT_EQ(said.size(), 2u) << r.out;
            EXPECT_EQ(said[0].substr(0, c.said.size()), c.said);
            EXPECT_EQ(said[1], "Try 'veldr --help' for more information.");
        } else {
            EXPECT_EQ(r.out.substr(0, c.said.size()), c.said);
        }
        EXPECT_EQ(fs::exists(out), c.map != 0);
        if (c.map == 'B') {
            EXPECT_EQ(slurp(out), bmp_map);
        }
        if (c.map == 'G') {
            EXPECT_EQ(slurp(out).at(0), 'P');
        }
        if (c.map == 'N') {  // the one pixel of index 8 draws nothing
            const Bytes nodata_map = slurp(out);
            EXPECT_TRUE(
                std::all_of(nodata_map.begin() + 1078, nodata_map.end(), [](std::uint8_t px) { return px == 0; }));
        }
        fs::remove(out);
    }
}

TEST_F(Program, ASuccessfulRunPrintsNothingAndWritesTheMap) {
    const Ran r = veldr(good.string(), (dir / "out.bmp").string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir / "out.bmp"), convert_bytes(plain_bmp(picture)).out);
}

TEST_F(Program, NamesWithSpacesAndOtherLetters) {
    const fs::path in = dir / "map of Ærø.bmp", out = dir / "borders – Ærø.bmp";
    fs::copy_file(good, in);
    EXPECT_EQ(veldr(in.string(), out.string()).status, 0);
    EXPECT_EQ(slurp(out), convert_bytes(plain_bmp(picture)).out);
}

// A 56-byte RLE8 file: a 40-byte info header without palette, then end of bitmap.
Bytes rle_header(std::int32_t width, std::int32_t height) {
    Bmp s;
    s.width = width;
    s.height = height;
    s.compression = 1;
    s.palette_entries = 0;
    s.data = {0, 1};
    return build(s);
}

TEST_F(Program, EveryRefusalHasItsMessageStatusOneAndLeavesTheOutputAlone) {
    Bmp deep;
    deep.width = 3;
    deep.height = 2;
    deep.bit_count = 24;
    Bmp os2;
    os2.info_size = 20;
    Bmp jpeg;
    jpeg.width = jpeg.height = 2;
    jpeg.compression = 4;
    Bmp rle_top;
    rle_top.width = 2;
    rle_top.height = -2;
    rle_top.compression = 1;
    rle_top.data = {0, 1};
    Bmp bomb;
    bomb.width = bomb.height = 30000;
    bomb.compression = 1;
    bomb.data = {0, 1};
    // A small valid bitmap with one 32-bit header field set to v.
    const auto with_field = [](std::size_t offset, std::uint32_t v) {
        Bytes f = plain_bmp(flat(2, 2, 1));
        put_le32(f.data() + offset, v);
        return f;
    };
    Bytes cut = plain_bmp(flat(8, 8, 1));
    cut.resize(cut.size() - 9);
    const RefusedInput cases[] = {
        {"text", Bytes{'h', 'i', '\n'}, "Not a BMP File\n"},
        {"empty", Bytes{}, "Not a BMP File\n"},
        {"one byte", Bytes{'B'}, "Not a BMP File\n"},
        {"24-bit", build(deep), "\nFile must be 256 color BMP\n"},
        {"info header size 20", build(os2), "Unsupported BMP header size\n"},
        {"JPEG", build(jpeg), "Unsupported BMP compression\n"},
        {"RLE8 top-down", build(rle_top), "RLE8 BMP cannot be top-down\n"},
        {"offset 20", with_field(10, 20), "Bad pixel data offset\n"},
        {"width 0", with_field(18, 0), "Image width is zero\n"},
        {"width 2^31", with_field(18, 0x80000000u), "Image width is too large\n"},
        {"height 0", with_field(22, 0), "Image height is zero\n"},
        {"truncated", cut, "Input file is truncated\n"},
        {"RLE8 bomb", build(bomb), "Image too large: compressed or streamed input is limited to 268435456 pixels\n"},
        {"RLE8 bomb, padding counted", rle_header(2, 134217728),
         "Image too large: compressed or streamed input is limited to 268435456 pixels\n"},
        {"RLE8 row too wide", rle_header(268435456, 1),
         "Image too wide: compressed or streamed input is limited to 16777216 pixels per row (8388608 for PNG and "
         "TIFF)\n"},
    };
    for (const RefusedInput& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& bytes = c.bytes;
        const fs::path in = dir / "in.bmp";
        save(in, bytes);
        const fs::path out = existing_output();
        const auto when = fs::last_write_time(out);
        const Ran r = veldr(in.string(), out.string());
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(r.status, 1);
        expect_untouched(out, when);
        EXPECT_EQ(slurp(in), bytes);
    }
}

// Images of formats that are known but not read keep the first line and
// name themselves on the second; a map named for a format that is not written
// is refused before its input is read (a text file is no image at all).
TEST_F(Program, FormatsThatAreKnownButNotReadOrWrittenAreNamed) {
    const fs::path gif = dir / "in.gif", text = dir / "in.txt";
    save(gif, Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0});
    save(text, Bytes{'h', 'i', '\n'});
    const fs::path out = existing_output();
    const auto when = fs::last_write_time(out);
    const Ran named = veldr(gif.string(), out.string());
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out.rfind("Not a BMP File\nThe input is a GIF image; BMP", 0), 0u) << named.out;
    expect_untouched(out, when);
    for (const char* name : {"map.jpg", "map.JPEG", "map.gif", "map.webp", "map.jp2", "map.exr"}) {
        SCOPED_TRACE(name);
        const Ran refused = veldr(text.string(), (dir / name).string());
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out.rfind("Cannot write that format: the map is written as BMP", 0), 0u) << refused.out;
        EXPECT_FALSE(fs::exists(dir / name));
    }
}

// Arrays and databases that label images are kept in are named on the
// second line, a Zarr store among them though it is a directory; bytes that
// only look like one of them, and a directory of anything else, are not.
TEST_F(Program, ArrayFilesAndStoresAreNamed) {
    const auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    std::string sqlite("SQLite format 3\0", 16);
    sqlite.resize(100, '\0');
    std::string gpkg = sqlite, gp10 = sqlite;
    gpkg.replace(68, 4, "GPKG");
    gp10.replace(68, 4, "GP10");
    struct Case {
        const char* name;    // name: the input's, a file or a folder
        std::string bytes;   // bytes: the file's, or the name of the one file in the folder
        bool folder;         // folder: the input is a folder holding a file named bytes
        const char* second;  // second: the second line of the refusal, or "" for none
    };
    const Case cases[] = {
        {"labels.zarr", ".zarray", true, "The input is a Zarr store; read it with veldr.border_map over dask"},
        {"group.zarr", ".zgroup", true, "The input is a Zarr store; read it with veldr.border_map over dask"},
        {"v3.zarr", "zarr.json", true, "The input is a Zarr store; read it with veldr.border_map over dask"},
        {"labels.npy", "\x93NUMPY\x01\x00v\x00{'descr': '|u1'", false,
         "The input is a NumPy array file; read it with numpy.load and veldr.border_map"},
        {"labels.gpkg", gpkg, false,
         "The input is a GeoPackage; write its raster as a GeoTIFF (gdal_translate) and convert that"},
        {"old.gpkg", gp10, false,
         "The input is a GeoPackage; write its raster as a GeoTIFF (gdal_translate) and convert that"},
        {"labels.h5", "\x89HDF\r\n\x1a\n\x00\x00\x00\x00", false,
         "The input is an HDF5 file; read its dataset with h5py and veldr.border_map"},
        {"labels.nrrd", "NRRD0004\ntype: uint8\n", false, "The input is a NRRD image; BMP"},
        {"plain.sqlite", sqlite, false, ""},
        {"short.npy", "\x93NUMP", false, ""},
        {"png-like.h5", "\x89HDF\r\n\x1a", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / c.name;
        if (c.folder) {
            fs::create_directory(in);
            save(in / c.bytes, bytes("{}"));
        } else {
            save(in, bytes(c.bytes));
        }
        const fs::path out = existing_output();
        const auto when = fs::last_write_time(out);
        const Ran r = veldr(in.string(), out.string());
        EXPECT_EQ(r.status, 1);
        // The formats read, where a line names them, are the build's.
        const std::string want = "Not a BMP File\n" + std::string(c.second) + (*c.second != '\0' ? "\n" : "");
        if (std::string(c.second).find("; BMP") != std::string::npos)
            EXPECT_EQ(r.out.rfind(want.substr(0, want.rfind("BMP") + 3), 0), 0u) << r.out;
        else
            EXPECT_EQ(r.out, want);
        expect_untouched(out, when);
    }
    // A folder of anything else is still no file to open.
    fs::create_directory(dir / "other");
    save(dir / "other" / "zarr.txt", bytes("{}"));
    EXPECT_EQ(veldr((dir / "other").string(), (dir / "out.bmp").string()).out, "Unable to open file.\n");
}

TEST_F(Program, InputThatCannotBeOpened) {
    for (const fs::path& in : {dir / "missing.bmp", dir}) {
        const Ran r = veldr(in.string(), (dir / "out.bmp").string());
        EXPECT_EQ(r.out, "Unable to open file.\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(dir / "out.bmp"));
        const fs::path out = existing_output();
        const auto when = fs::last_write_time(out);
        EXPECT_EQ(veldr(in.string(), out.string()).out, "Unable to open file.\n");
        expect_untouched(out, when);
    }
}

TEST_F(ProgramPosix, InputThatCannotBeRead) {
    const fs::path out = dir / "out.bmp";
    if (geteuid() == 0) {
        // Root reads any file whatever its mode; this one opens, and its first read fails.
        const Ran r = veldr("/proc/self/mem", out.string());
        EXPECT_EQ(r.out, "Error reading input file\n");
        EXPECT_EQ(r.status, 1);
    } else {
        const fs::path locked = dir / "locked.bmp";
        fs::copy_file(good, locked);
        fs::permissions(locked, fs::perms::none);
        const Ran r = veldr(locked.string(), out.string());
        EXPECT_EQ(r.out, "Unable to open file.\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ProgramPosix, WritesToStandardOutput) {
    const fs::path out = dir / "piped.bmp";
    const Ran r = shell("VELDR " + quote(good.string()) + " /dev/stdout > " + quote(out.string()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(out), convert_bytes(plain_bmp(picture)).out);
}

TEST_F(ProgramPosix, ReadsAStreamAndWarnsWhenItEndsEarly) {
    const fs::path out = dir / "out.bmp";
    const Ran whole = shell("cat " + quote(good.string()) + " | VELDR /dev/stdin " + quote(out.string()));
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.out, "");
    EXPECT_EQ(slurp(out), convert_bytes(plain_bmp(picture)).out);

    const Ran cut = shell("head -c 1100 " + quote(good.string()) + " | VELDR /dev/stdin " + quote(out.string()));
    EXPECT_EQ(cut.out, "Warning: input ended early, missing pixels read as index 255\n");
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(slurp(out).size(), 1078u + 8u * 6u);

    // A stream can declare any size: past the bound it is refused before anything is written.
    Bmp huge;
    huge.width = huge.height = 20000;
    save(dir / "huge-header.bmp", build(huge));
    const fs::path kept = existing_output();
    const auto when = fs::last_write_time(kept);
    const Ran bound =
        shell("cat " + quote((dir / "huge-header.bmp").string()) + " | VELDR /dev/stdin " + quote(kept.string()));
    EXPECT_EQ(bound.out, "Image too large: compressed or streamed input is limited to 268435456 pixels\n");
    EXPECT_EQ(bound.status, 1);
    expect_untouched(kept, when);
}

// "-" is standard input and output; a TIFF cannot go to a stream. --quiet
// keeps a warning to itself, not its status.
TEST_F(ProgramPosix, DashIsTheStandardStreamsAndQuietKeepsWarningsToItself) {
    const fs::path out = dir / "out.bmp";
    const Bytes map = convert_bytes(plain_bmp(picture)).out;
    const Ran piped = shell("cat " + quote(good.string()) + " | VELDR - - > " + quote(out.string()));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(slurp(out), map);
    const Ran pgm = shell("VELDR " + quote(good.string()) + " - --format pgm > " + quote(out.string()));
    EXPECT_EQ(pgm.status, 0);
    EXPECT_EQ(slurp(out).at(1), '5');
    const Ran tiff = shell("VELDR " + quote(good.string()) + " - -f tiff 2>&1 > " + quote(out.string()));
    EXPECT_EQ(tiff.status, 1);
    EXPECT_EQ(tiff.out, "TIFF output must be a file: TIFF cannot be written to a pipe or device\n");
    const Ran quiet = shell("head -c 1100 " + quote(good.string()) + " | VELDR -q - " + quote(out.string()));
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(slurp(out).size(), 1078u + 8u * 6u);
}

// A run that lasts shows how far it has come on a terminal's standard
// error, its end too, every line short of the terminal's last column, and
// clears the line across that width; into a pipe, or with --quiet, it shows
// nothing. The run's clock steps 300 ms at each reading, so that the run
// lasts long enough however fast it goes.
TEST_F(ProgramPosix, ProgressIsShownOnATerminalAndNowhereElse) {
#ifndef VELDR_CLOCK_PRELOAD
    GTEST_SKIP() << "no stepping clock to load: the sanitizers' runtime must come first";
#else
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
    Picture p(4000, Bytes(4000, 1));
    const fs::path in = dir / "large.bmp", out = dir / "out.bmp";
    save(in, plain_bmp(p));
    const std::string lasting = "PRELOAD_CLOCK_STEP_MS=300 LD_PRELOAD=" + quote(VELDR_CLOCK_PRELOAD) + " ";
    const std::string run = lasting + "VELDR " + quote(in.string()) + " " + quote(out.string());
    const auto on_terminal = [&](unsigned columns, const std::string& line) {
        return shell("script -qec " + quote("stty cols " + std::to_string(columns) + "; " + line) + " /dev/null");
    };
    for (const unsigned columns : {80u, 30u, 12u}) {
        SCOPED_TRACE(columns);
        const Ran shown = on_terminal(columns, run);
        EXPECT_EQ(shown.status, 0);
        const std::string clear = "\r" + std::string(columns - 1, ' ') + "\r";
        ASSERT_GT(shown.out.size(), clear.size());
        EXPECT_EQ(shown.out.substr(shown.out.size() - clear.size()), clear) << shown.out;
        std::vector<std::string> drawn;
        for (std::size_t at = 1, next; at < shown.out.size() - clear.size(); at = next + 1) {
            next = std::min(shown.out.find('\r', at), shown.out.size() - clear.size());
            drawn.push_back(shown.out.substr(at, next - at));
        }
        ASSERT_GE(drawn.size(), 2u) << shown.out;
        EXPECT_EQ(shown.out[0], '\r');
        for (const std::string& line : drawn) {
            EXPECT_LE(line.size(), columns - 1) << line;
            EXPECT_EQ(line.rfind(std::string("veldr: ").substr(0, columns - 1), 0), 0u) << line;
        }
        EXPECT_EQ(drawn.back(), std::string("veldr: 100% of 3999 rows").substr(0, columns - 1));
        EXPECT_EQ(slurp(out), convert_bytes(plain_bmp(p)).out);
    }
    const std::string quiet_run = lasting + "VELDR --quiet " + quote(in.string()) + " " + quote(out.string());
    const Ran quiet = on_terminal(80, quiet_run);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    const Ran piped = shell(run + " 2>&1 | cat");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "");
#endif
}

TEST_F(Program, DamagedRleWarnsAndKeepsTheFinishedOutput) {
    Bmp s;
    s.width = 4;
    s.height = 3;
    s.compression = 1;
    s.data = {4, 1, 0, 0};  // no end of bitmap
    save(dir / "rle.bmp", build(s));
    const Ran r = veldr((dir / "rle.bmp").string(), (dir / "out.bmp").string());
    EXPECT_EQ(r.out, "Warning: damaged RLE8 data, missing pixels set to index 0\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(dir / "out.bmp").size(), 1078u + 4u * 2u);
}

// Standard output is the output, or the input: the messages go to standard
// error, and the file holds the bitmap alone.
TEST_F(ProgramPosix, MessagesNeverLandInTheOutputOrTheInput) {
    const std::string in = quote(good.string()), err = quote((dir / "err").string());
    const std::string cut = "{ head -c 54 " + in + "; head -c 10 /dev/zero; } | ";
    const std::string warning = "Warning: input ended early, missing pixels read as index 255\n";
    const std::size_t whole = 1078 + 8 * 6;
    const Ran direct = shell(cut + "VELDR /dev/stdin /dev/stdout > " + quote((dir / "s.bmp").string()) + " 2> " + err);
    EXPECT_EQ(direct.status, 1);
    EXPECT_EQ(slurp(dir / "s.bmp").size(), whole);
    EXPECT_EQ(slurp(dir / "err"), Bytes(warning.begin(), warning.end()));

    const Ran piped = shell(cut + "VELDR /dev/stdin /dev/stdout 2> " + err + " | cat > " + quote((dir / "f").string()));
    EXPECT_EQ(slurp(dir / "f").size(), whole);
    EXPECT_EQ(slurp(dir / "err"), Bytes(warning.begin(), warning.end()));

    const Bytes original = slurp(good);
    const Ran refused = shell("VELDR " + in + " /dev/stdout >> " + in + " 2> " + err);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(slurp(good), original);
    const std::string same = "Input and output are the same file\n";
    EXPECT_EQ(slurp(dir / "err"), Bytes(same.begin(), same.end()));

    // Any other standard output keeps taking the messages.
    const Ran plain = shell(cut + "VELDR /dev/stdin " + quote((dir / "o.bmp").string()) + " 2> " + err);
    EXPECT_EQ(plain.out, warning);
    EXPECT_TRUE(slurp(dir / "err").empty());
}

// As ImageMagick and GraphicsMagick write RLE8: the padded row compressed.
TEST_F(Program, RleRowsCompressedWithTheirPaddingConvertCleanly) {
    Bmp s;
    s.width = 6;
    s.height = 3;
    s.compression = 1;
    for (int r = 0; r < 3; ++r) s.data.insert(s.data.end(), {3, 1, 5, 0, 0, 0});
    s.data.insert(s.data.end(), {0, 1});
    save(dir / "magick.bmp", build(s));
    const Ran r = veldr((dir / "magick.bmp").string(), (dir / "out.bmp").string());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(dir / "out.bmp"), convert_bytes(plain_bmp(Picture(3, Bytes{1, 1, 1, 0, 0, 0}))).out);
}

#if defined(VELDR_PNG) && defined(VELDR_TIFF)
// Every option's range is the library's to check: the program and a library
// caller get one refusal, with one message and before the output is opened,
// for each bound (the Python binding's test holds it to the same).
TEST_F(Program, EveryOptionsBoundIsRefusedAsTheLibraryRefusesIt) {
    const std::string example = std::string(VELDR_SOURCE_DIR) + "/examples/map.bmp";  // 240 x 160: a 239 x 159 map
    const fs::path stack = dir / "stack.tif";  // pages of 40 x 30 and 5 x 4: maps of 39 and 4 a side
    write_stack(stack, {Page{Labels(30, std::vector<std::uint16_t>(40, 3)), false, std::nullopt},
                        Page{Labels(4, {1, 2, 3, 4, 5}), false, std::nullopt}});
    struct Case {
        const char* args;                // the options, as the program takes them
        std::string in;                  // the input
        const char* suffix;              // the output's suffix
        void (*ask)(ConvertOptions& o);  // the same options, as a library caller gives them
        Outcome want;
    };
    const Case cases[] = {
        {"--tiles 65536", example, ".tif", [](ConvertOptions& o) { o.tiles = 65536; }, Outcome::tiles_too_large},
        {"--tiles 65552", example, ".tif", [](ConvertOptions& o) { o.tiles = 65552; }, Outcome::tiles_too_large},
        {"--tiles 4294967280", example, ".tif", [](ConvertOptions& o) { o.tiles = 4294967280u; },
         Outcome::tiles_too_large},
        {"--tiles 256", example, ".tif", [](ConvertOptions& o) { o.tiles = 256; }, Outcome::tiles_too_large},
        {"--tiles 48", stack.string(), ".tif", [](ConvertOptions& o) { o.tiles = 48; }, Outcome::tiles_too_large},
        {"--tiles 100", example, ".tif", [](ConvertOptions& o) { o.tiles = 100; }, Outcome::tiles_not_written},
        {"--tiles 32", example, ".png", [](ConvertOptions& o) { o.tiles = 32; }, Outcome::tiles_not_written},
        {"--bits 2", example, ".tif", [](ConvertOptions& o) { o.bits = 2; }, Outcome::map_bits_not_written},
        {"--bits 1", example, ".bmp", [](ConvertOptions& o) { o.bits = 1; }, Outcome::map_bits_not_written},
        {"--bigtiff", example, ".png", [](ConvertOptions& o) { o.bigtiff = true; }, Outcome::bigtiff_not_written},
        {"--cog", example, ".pgm", [](ConvertOptions& o) { o.cog = true; }, Outcome::cog_not_written},
        {"--format jpg", example, ".tif", [](ConvertOptions& o) { o.format = "jpg"; }, Outcome::format_not_written},
        {"--page 0", example, ".tif", [](ConvertOptions& o) { o.page = 0; }, Outcome::no_such_page},
        {"--page 3", stack.string(), ".tif", [](ConvertOptions& o) { o.page = 3; }, Outcome::no_such_page},
        {"", stack.string(), ".png", [](ConvertOptions&) {}, Outcome::stack_needs_page},
        {"--cog", stack.string(), ".tif", [](ConvertOptions& o) { o.cog = true; }, Outcome::stack_not_cloud_optimized},
        {"--nodata 256", example, ".tif", [](ConvertOptions& o) { o.nodata = 256; }, Outcome::nodata_out_of_range},
        {"--nodata -1", example, ".tif", [](ConvertOptions& o) { o.nodata = -1; }, Outcome::nodata_out_of_range},
        {"--nodata auto", example, ".tif", [](ConvertOptions& o) { o.nodata_declared = true; },
         Outcome::nodata_not_declared},
        {"--nodata 0,1,256", example, ".tif", [](ConvertOptions& o) { o.more_nodata = {0, 1, 256}; },
         Outcome::nodata_out_of_range},
        {"--nodata 7 --nodata -1", example, ".tif", [](ConvertOptions& o) { o.nodata = 7, o.more_nodata = {-1}; },
         Outcome::nodata_out_of_range},
        {"--nodata 0x100", example, ".tif", [](ConvertOptions& o) { o.more_nodata = {256}; },
         Outcome::nodata_out_of_range},
        {"--nodata 3,auto", example, ".tif", [](ConvertOptions& o) { o.nodata_declared = true, o.more_nodata = {3}; },
         Outcome::nodata_not_declared},
        {"--volume --page 1", stack.string(), ".tif",
         [](ConvertOptions& o) {
             o.volume = true;
             o.page = 1;
         },
         Outcome::volume_options_conflict},
        {"--volume --slices", stack.string(), ".tif",
         [](ConvertOptions& o) {
             o.volume = true;
             o.slices = true;
         },
         Outcome::volume_options_conflict},
        {"--slices --page 1", example, ".tif",
         [](ConvertOptions& o) {
             o.slices = true;
             o.page = 1;
         },
         Outcome::volume_options_conflict},
        {"--volume", stack.string(), ".tif", [](ConvertOptions& o) { o.volume = true; }, Outcome::volume_pages_differ},
        {"--volume", stack.string(), ".png", [](ConvertOptions& o) { o.volume = true; }, Outcome::volume_not_written},
        {"--volume --cog", stack.string(), ".tif",
         [](ConvertOptions& o) {
             o.volume = true;
             o.cog = true;
         },
         Outcome::volume_not_cloud_optimized},
        {"--volume", example, ".tif", [](ConvertOptions& o) { o.volume = true; }, Outcome::empty_map},
    };
    const bool writes_tiff = program_handles("TIFF"), writes_png = program_handles("PNG");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.in + " OUT" + c.suffix);
        // A program without the map's format, or the input's, refuses it first.
        const bool tiff_in = c.in.size() > 4 && c.in.compare(c.in.size() - 4, 4, ".tif") == 0;
        if ((!writes_tiff && (tiff_in || std::string(c.suffix) == ".tif")) ||
            (!writes_png && std::string(c.suffix) == ".png"))
            continue;
        const fs::path kept = dir / (std::string("kept") + c.suffix), fresh = dir / (std::string("new") + c.suffix);
        save(kept, Bytes{'k', 'e', 'e', 'p'});
        // The program, into an existing output and a new one.
        for (const fs::path& out : {kept, fresh}) {
            const Ran r = shell("VELDR " + std::string(c.args) + " " + quote(c.in) + " " + quote(out.string()));
            EXPECT_EQ(r.status, 1);
            ConvertOptions options;
            c.ask(options);
            Found found;
            options.found = &found;
            EXPECT_EQ(convert_file(c.in, out, options), c.want);
            // The formats a message names are its build's: one of fewer names fewer.
            const std::string said = message(c.want, found);
            if (writes_tiff && writes_png) {
                EXPECT_EQ(r.out, said);
            } else {
                EXPECT_EQ(r.out.substr(0, r.out.find(':')), said.substr(0, said.find(':')));
            }
        }
        EXPECT_EQ(slurp(kept), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{std::string("good.bmp"), std::string("kept") + c.suffix,
                                                           std::string("stack.tif")}));
        fs::remove(kept);
        fs::remove(fresh);
    }
    // The bound named: the example's map is 239 pixels a side at most.
    if (!writes_tiff) return;
    EXPECT_EQ(shell("VELDR --tiles 65536 " + quote(example) + " " + quote((dir / "out.tif").string())).out,
              "Tiles too large for the map: a tile side may be at most the map's longer side, 239, rounded up to a "
              "multiple of 16, and at most 65536\n");
    EXPECT_EQ(shell("VELDR --tiles 240 " + quote(example) + " " + quote((dir / "out.tif").string())).status, 0);
}
#endif

}  // namespace
}  // namespace veldr::test
