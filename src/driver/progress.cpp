/*
 * Shows a run's progress as one terminal line that overwrites itself: the constructor drops a
 * stream that is no terminal, calls redraw at intervals, and clear() wipes the line.
 */
#include "driver/progress.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace veldr {

bool is_terminal(std::FILE* fp) {
#ifdef _WIN32
    return _isatty(_fileno(fp)) != 0;
#else
    return isatty(fileno(fp)) != 0;
#endif
}

TerminalProgress::TerminalProgress(std::FILE* to)
    : to_(to != nullptr && is_terminal(to) ? to : nullptr), start_(Clock::now()) {}

bool TerminalProgress::operator()(std::uint64_t done, std::uint64_t rows) {
    // Zero rows must leave here, since the percentage below divides by rows.
    if (to_ == nullptr || rows == 0) return true;
    const Clock::time_point now = Clock::now();
    // A short run shows nothing; a long one is redrawn five times a second.
    if (now - start_ < std::chrono::seconds(1) || (shown_ && now - drawn_ < std::chrono::milliseconds(200)))
        return true;
    // The division rounds down, so 2 of 3 rows shows 66%.
    std::fprintf(to_, "\rveldr: %3u%% of %llu rows", static_cast<unsigned>(done * 100 / rows),
                 static_cast<unsigned long long>(rows));
    std::fflush(to_);
    drawn_ = now;
    shown_ = true;
    return true;
}

void TerminalProgress::clear() {
    if (!shown_) return;
    // Spaces cover the old text; the second return puts the cursor back at the line's start.
    std::fputs("\r                                                \r", to_);
    std::fflush(to_);
    shown_ = false;
}

}  // namespace veldr
