#include "formats.hpp"

#include <algorithm>
#include <cstring>

#include "bmp/format.hpp"
#include "csv/format.hpp"
#include "nifti/format.hpp"
#include "ogr/format.hpp"
#include "pgm/format.hpp"
#include "png/format.hpp"
#include "tiff/format.hpp"

namespace veldr {
namespace {

// Formats that are known by their first bytes and their suffixes, so that
// an input or an output of one is named, but that are neither read nor written.
bool is_gif(const std::uint8_t* p) {
    return std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0;
}
bool is_jpeg(const std::uint8_t* p) {
    return p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
}
// Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are skipped.
bool is_webp(const std::uint8_t* p) {
    return std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0;
}
// JPEG 2000 comes as a JP2 file, which opens with its signature box, or as
// a bare codestream, which opens with its start and size markers.
bool is_jp2(const std::uint8_t* p) {
    static const std::uint8_t box[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return std::memcmp(p, box, 12) == 0;
}
bool is_j2k(const std::uint8_t* p) {
    static const std::uint8_t codestream[4] = {0xFF, 0x4F, 0xFF, 0x51};
    return std::memcmp(p, codestream, 4) == 0;
}
bool is_exr(const std::uint8_t* p) {
    static const std::uint8_t magic[4] = {0x76, 0x2F, 0x31, 0x01};
    return std::memcmp(p, magic, 4) == 0;
}

// Array and database files of the tools a label image may come from.
bool is_npy(const std::uint8_t* p) {
    return std::memcmp(p, "\x93NUMPY", 6) == 0;
}
bool is_hdf5(const std::uint8_t* p) {
    return std::memcmp(p, "\x89HDF\r\n\x1a\n", 8) == 0;
}
bool is_nrrd(const std::uint8_t* p) {
    return std::memcmp(p, "NRRD000", 7) == 0;
}
// A GeoPackage is an SQLite database that says so in its header's
// application id, big-endian at offset 68 ("GP10" and "GP11" before 1.2).
bool is_geopackage(const std::uint8_t* p) {
    if (std::memcmp(p, "SQLite format 3\0", 16) != 0) return false;
    return std::memcmp(p + 68, "GPKG", 4) == 0 || std::memcmp(p + 68, "GP10", 4) == 0 ||
           std::memcmp(p + 68, "GP11", 4) == 0;
}

// Formats neither read nor written by any build, each by its first bytes and its suffixes.
const Format gif = known_only("GIF", Outcome::gif_not_read).probed(6, is_gif).suffixed({".gif"});
const Format jpeg = known_only("JPEG", Outcome::jpeg_not_read).probed(3, is_jpeg).suffixed({".jpg", ".jpeg"});
const Format webp = known_only("WebP", Outcome::webp_not_read).probed(12, is_webp).suffixed({".webp"});
const Format jp2 = known_only("JPEG 2000", Outcome::jpeg2000_not_read).probed(12, is_jp2).suffixed({".jp2", ".jpx"});
const Format j2k = known_only("JPEG 2000", Outcome::jpeg2000_not_read).probed(4, is_j2k).suffixed({".j2k", ".j2c"});
const Format exr = known_only("OpenEXR", Outcome::exr_not_read).probed(4, is_exr).suffixed({".exr"});
const Format npy = known_only("NumPy", Outcome::npy_not_read).probed(6, is_npy).suffixed({".npy"});
const Format hdf5 = known_only("HDF5", Outcome::hdf5_not_read).probed(8, is_hdf5).suffixed({".h5", ".hdf5"});
const Format nrrd = known_only("NRRD", Outcome::nrrd_not_read).probed(7, is_nrrd).suffixed({".nrrd"});
// Named as an input only: no output name asks for it.
const Format geopackage = known_only("GeoPackage", Outcome::geopackage_not_read).probed(72, is_geopackage);

// The files whose presence in a directory makes it a Zarr store: an array
// or a group of version 2, or either of version 3.
constexpr const char* zarr_markers[] = {".zarray", ".zgroup", "zarr.json"};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

}  // namespace

const std::vector<const Format*>& known_formats() {
    static const std::vector<const Format*> formats = {
        &bmp_format,   &png_format,      &tiff_format, &pgm_format,     &gif,        &jpeg, &webp, &jp2,  &j2k,
        &exr,          &csv_format,      &gpkg_format, &geojson_format, &fgb_format, &npy,  &hdf5, &nrrd, &geopackage,
        &nifti_format, &nifti_gz_format,
    };
    return formats;
}

const Format& default_format() {
    return bmp_format;
}

const Format& format_of_input(Reader& in) {
    // Each probe is given as many bytes as it needs and no more, in the
    // table's order: a stream is never read further ahead than the format
    // it turns out to be asks, and a short input reaches the probes that
    // can tell it padded with zeros.
    std::vector<std::uint8_t> padded;
    for (const Format* f : known_formats()) {
        if (f->probe == nullptr) continue;
        std::size_t got = 0;
        const std::uint8_t* head = in.peek_some(f->probe_bytes, got);
        if (got < f->probe_bytes) {
            padded.assign(f->probe_bytes, 0);
            std::copy(head, head + got, padded.begin());
            head = padded.data();
        }
        const std::size_t needed = f->probe_least != 0 ? f->probe_least : f->probe_bytes;
        if (got >= needed && f->probe(head)) return *f;
    }
    return default_format();
}

Outcome directory_refusal(const std::function<bool(const char* name)>& holds) {
    for (const char* marker : zarr_markers)
        if (holds(marker)) return Outcome::zarr_not_read;
    return Outcome::cannot_open_input;
}

const Format* format_named(const std::string& name) {
    // Only the name is lowered, so suffixes in the table must be lower case: "PNG" and ".png" both
    // become ".png".
    const std::string suffix = lower(!name.empty() && name[0] == '.' ? name : "." + name);
    for (const Format* f : known_formats())
        for (const char* s : f->suffixes)
            if (s != nullptr && suffix == s) return f;
    return nullptr;
}

const Format& format_of_output(const std::filesystem::path& name) {
    const std::string suffix = name.extension().string();
    // A suffix of two parts (".nii.gz") asks first, then its last part alone.
    const std::string before = name.stem().extension().string();
    const Format* both = suffix.empty() || before.empty() ? nullptr : format_named(before + suffix);
    const Format* named = both != nullptr ? both : suffix.empty() ? nullptr : format_named(suffix);
    return named != nullptr ? *named : default_format();
}

std::string format_names(bool (*passes)(const Format&), const char* last) {
    std::vector<const char*> names;
    // A format of two entries (a compressed and a plain kind) is named once.
    for (const Format* f : known_formats())
        if (passes(*f) &&
            std::none_of(names.begin(), names.end(), [&](const char* n) { return std::strcmp(n, f->name) == 0; }))
            names.push_back(f->name);
    // A build without the libraries of some formats may have none that passes.
    if (names.empty()) return "no format of this build";
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) s += i + 1 == names.size() ? std::string(" ") + last + " " : std::string(", ");
        s += names[i];
    }
    return s;
}

}  // namespace veldr
