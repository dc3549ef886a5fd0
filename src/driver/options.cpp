#include "driver/options.hpp"

#include <algorithm>

#include "core/limits.hpp"
#include "driver/convert.hpp"

namespace veldr {
namespace {

// The options of the map's layout against what its writer offers.
Outcome check_layout(const ConvertOptions& options, const WriterTraits& traits) {
    if (options.bits != 8 && !(options.bits == 1 && traits.bilevel)) return Outcome::map_bits_not_written;
    if (options.cog && !traits.overviews) return Outcome::cog_not_written;
    if (options.tiles != 0 && (traits.tile_multiple == 0 || options.tiles % traits.tile_multiple != 0))
        return Outcome::tiles_not_written;
    if (options.bigtiff && !traits.big_offsets) return Outcome::bigtiff_not_written;
    return Outcome::converted;
}

// The tile side against the map it tiles, the page's map.
Outcome check_tile_side(const ConvertOptions& options, const WriterTraits& traits, const ImageInfo& page) {
    if (options.tiles == 0) return Outcome::converted;
    const std::uint32_t side = std::max(page.width, page.height) - 1;  // the map's: one pixel a 2 x 2 block
    if (options.tiles <= tile_side_bound(side, traits.tile_multiple)) return Outcome::converted;
    if (options.found != nullptr) options.found->side = side;
    return Outcome::tiles_too_large;
}

// The page asked for, and a stack of pages where none is, against the
// input's pages and the map's format. Formats of one image hold one page:
// a page past it is none of theirs either.
Outcome check_pages(const ConvertOptions& options, const WriterTraits& traits, const ImageInfo& page) {
    if (options.page)
        return *options.page >= 1 && *options.page <= page.pages ? Outcome::converted : Outcome::no_such_page;
    if (page.pages > 1 && !traits.pages) return Outcome::stack_needs_page;
    if (page.pages > 1 && options.cog) return Outcome::stack_not_cloud_optimized;
    return Outcome::converted;
}

// A volume, or a stack read as one, against the other options and the map's
// format: its map is many slices, and each of --volume, --slices and --page
// says how a stack or a volume is read, one at a time.
Outcome check_volume(const ConvertOptions& options, const WriterTraits& traits, const ImageInfo& page) {
    const int ways = int{options.volume} + int{options.slices} + int{options.page.has_value()};
    if (ways > 1) return Outcome::volume_options_conflict;
    if (!options.volume && page.depth < 2) return Outcome::converted;
    if (!traits.volumes && !traits.pages) return Outcome::volume_not_written;
    if (options.cog) return Outcome::volume_not_cloud_optimized;
    return Outcome::converted;
}

// The nodata label against the page's samples.
Outcome check_nodata(const ConvertOptions& options, const ImageInfo& page) {
    const std::optional<std::int64_t> label = nodata_label(options, page);
    if (options.nodata_declared && !label) return Outcome::nodata_not_declared;
    if (label && !nodata_bits(*label, page, false)) return Outcome::nodata_out_of_range;
    for (std::int64_t more : options.more_nodata)
        if (!nodata_bits(more, page, false)) return Outcome::nodata_out_of_range;
    return Outcome::converted;
}

}  // namespace

Outcome check_options(const ConvertOptions& options, const WriterTraits& traits, const ImageInfo& page) {
    Outcome o = check_layout(options, traits);
    if (o == Outcome::converted) o = check_volume(options, traits, page);
    if (o == Outcome::converted) o = check_tile_side(options, traits, page);
    if (o == Outcome::converted) o = check_pages(options, traits, page);
    if (o == Outcome::converted) o = check_nodata(options, page);
    return o;
}

std::optional<std::int64_t> nodata_label(const ConvertOptions& options, const ImageInfo& page) {
    return options.nodata_declared ? declared_label(page.nodata) : options.nodata;
}

std::vector<std::int64_t> nodata_labels(const ConvertOptions& options, const ImageInfo& page) {
    std::vector<std::int64_t> labels;
    if (const std::optional<std::int64_t> label = nodata_label(options, page)) labels.push_back(*label);
    for (std::int64_t more : options.more_nodata)
        if (std::find(labels.begin(), labels.end(), more) == labels.end()) labels.push_back(more);
    return labels;
}

MapRequest map_request(const ConvertOptions& options) {
    MapRequest request;
    request.tile = options.tiles;
    request.big_offsets = options.bigtiff;
    request.overviews = options.cog;
    return request;
}

std::uint32_t first_page(const ConvertOptions& options) {
    return options.page && *options.page > 0 ? *options.page - 1 : 0;
}

}  // namespace veldr
