#include "driver/progress.hpp"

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

TerminalProgress::TerminalProgress(std::FILE* to, std::function<unsigned()> columns,
                                   std::function<Clock::time_point()> now)
    : to_(to), columns_(std::move(columns)), now_(std::move(now)), start_(now_()) {}

bool TerminalProgress::operator()(std::uint64_t done, std::uint64_t rows) {
    if (to_ == nullptr || rows == 0) return true;
    const Clock::time_point now = now_();
    // A short run shows nothing; a long one is redrawn five times a second.
    if (now - start_ < std::chrono::seconds(1) || (shown_ && now - drawn_ < std::chrono::milliseconds(200)))
        return true;
    std::fprintf(to_, "\rveldr: %3u%% of %llu rows", static_cast<unsigned>(done * 100 / rows),
                 static_cast<unsigned long long>(rows));
    std::fflush(to_);
    drawn_ = now;
    shown_ = true;
    return true;
}

void TerminalProgress::clear() {
    if (!shown_) return;
    std::fputs("\r                                                \r", to_);
    std::fflush(to_);
    shown_ = false;
}

}  // namespace veldr
