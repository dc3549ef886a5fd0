/*
 * Draws a percentage over itself on one terminal line and wipes it on request. Construction starts
 * the clock, each progress call decides from the elapsed time whether to draw, and clearing acts
 * only if a line is up. The width is asked anew for every draw and clear, so a resized terminal is
 * respected.
 */
#include "driver/progress.hpp"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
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

unsigned terminal_columns(std::FILE* fp) {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
    // Right is itself a visible column, so Left 0 and Right 79 make 80.
    if (GetConsoleScreenBufferInfo(h, &info) && info.srWindow.Right > info.srWindow.Left)
        return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    struct winsize size {};
    if (ioctl(fileno(fp), TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
#endif
    return 80;
}

TerminalProgress::TerminalProgress(std::FILE* to)
    : TerminalProgress(
          to != nullptr && is_terminal(to) ? to : nullptr, [to] { return terminal_columns(to); }, Clock::now) {}

// start_ calls now_, which works because now_ is declared, and so initialized, before it.
TerminalProgress::TerminalProgress(std::FILE* to, std::function<unsigned()> columns,
                                   std::function<Clock::time_point()> now)
    : to_(to), columns_(std::move(columns)), now_(std::move(now)), start_(now_()) {}

bool TerminalProgress::operator()(std::uint64_t done, std::uint64_t rows) {
    if (to_ == nullptr || rows == 0) return true;
    const Clock::time_point now = now_();
    // A short run shows nothing; a long one is redrawn five times a second, and shows its end when it comes.
    const bool ended = done >= rows;
    // The end skips the 200 ms wait but not the first second: after a draw at 1.0 s, a call at 1.1
    // s draws only if the run has ended.
    if (now - start_ < std::chrono::seconds(1) || (shown_ && !ended && now - drawn_ < std::chrono::milliseconds(200)))
        return true;
    char line[64];
    // Division rounds down, so 999 of 1000 rows shows 99%.
    std::snprintf(line, sizeof line, "veldr: %3u%% of %llu rows", static_cast<unsigned>(done * 100 / rows),
                  static_cast<unsigned long long>(rows));
    // A line that reached the last column would wrap on some terminals, where \r cannot take it back.
    std::fprintf(to_, "\r%.*s", static_cast<int>(room()), line);
    std::fflush(to_);
    drawn_ = now;
    shown_ = true;
    return true;
}

void TerminalProgress::clear() {
    if (!shown_) return;
    std::fprintf(to_, "\r%*s\r", static_cast<int>(room()), "");
    std::fflush(to_);
    shown_ = false;
}

std::size_t TerminalProgress::room() const {
    const unsigned columns = columns_();
    // Widths 0 and 1 give 0 instead of wrapping around; 80 gives 79. The cap keeps the callers'
    // casts to int in range.
    return std::min<std::size_t>(columns > 1 ? columns - 1 : 0, 4096);
}

}  // namespace veldr
