// World files: six numbers in a small text file beside an image that place
// it on the earth, as GIS programs write and read them. A map written where
// its format holds no georeferencing of its own gets one; an input without
// georeferencing of its own is placed by one, as GDAL places it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/image.hpp"
#include "driver/files.hpp"

namespace veldr {

// A world file's six lines: the pixel's size and turn along a row (x, y), down the
// picture (x, y), then the centre of the top-left pixel, as GIS readers take them;
// none where that centre overflows.
std::optional<std::string> world_file_text(const Georef& g);

// The georeferencing that the text of a world file gives, read as GDAL
// reads it: the first six lines that are not blank, among the first 100
// lines of fewer than 100 characters each, each read for the number it
// begins with (a comma as decimal point too). None where there are fewer
// than six, where they make a grid without size along a row or down the
// picture, or where a number lies past the largest.
std::optional<Georef> georef_of_world_file(const std::string& text);

// WorldFile: the world file that placed an input.
struct WorldFile {
    Georef georef;  // georef: the georeferencing it gives, no CRS
    FileId id;      // id: the file itself, which no output may replace
};

// The world file beside the image file named image, where one places it:
// for NAME.EXT, NAME with the suffix of EXT's first and last letters and a
// "w" (NAME.pgw for NAME.png), then EXT and a "w" (NAME.pngw), then
// NAME.wld, the name in any case, the first that is a regular file and
// places the image. Never blocks: a pipe or a device in its place is none.
std::optional<WorldFile> world_file_beside(const std::filesystem::path& image);

}  // namespace veldr
