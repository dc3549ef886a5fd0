// How far a long run has come, on a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace veldr {

// TerminalProgress: a line on a terminal that says how far a run has come,
// once it has lasted a second, redrawn a few times a second, drawn at its
// end and then cleared, never wider than the terminal. Nothing is ever
// written where the stream is no terminal.
class TerminalProgress {
public:
    using Clock = std::chrono::steady_clock;
    // Draws on to where it is a terminal; otherwise, or for null, stays silent.
    explicit TerminalProgress(std::FILE* to);
    // Draws on to as on a terminal columns() wide, its time told by now().
    TerminalProgress(std::FILE* to, std::function<unsigned()> columns, std::function<Clock::time_point()> now);
    // A progress callback's answer: the run goes on.
    bool operator()(std::uint64_t done, std::uint64_t rows);
    // Clears the line, if one was drawn.
    void clear();

private:
    // The columns a line may take: all but the terminal's last.
    std::size_t room() const;

    std::FILE* to_;                            // to_: the terminal, or null
    std::function<unsigned()> columns_;        // columns_: the terminal's width, as it is now
    std::function<Clock::time_point()> now_;   // now_: the time
    Clock::time_point start_;                  // start_: when the run began
    Clock::time_point drawn_{};                // drawn_: when the line was last drawn
    bool shown_ = false;                       // shown_: a line is on the terminal
};

// True when the stream is a terminal.
bool is_terminal(std::FILE* fp);

// The width of the terminal fp is, in columns; 80 where it says none.
unsigned terminal_columns(std::FILE* fp);

}  // namespace veldr
