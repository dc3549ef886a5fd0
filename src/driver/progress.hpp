// How far a long run has come, on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace veldr {

// TerminalProgress: a line on a terminal that says how far a run has come,
// once it has lasted a second, redrawn a few times a second and cleared at
// the end. Nothing is ever written where the stream is no terminal.
class TerminalProgress {
public:
    // Draws on to where it is a terminal; otherwise, or for null, stays silent.
    explicit TerminalProgress(std::FILE* to);
    // A progress callback's answer: the run goes on.
    bool operator()(std::uint64_t done, std::uint64_t rows);
    // Clears the line, if one was drawn.
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    std::FILE* to_;              // to_: the terminal, or null
    Clock::time_point start_;    // start_: when the run began
    Clock::time_point drawn_{};  // drawn_: when the line was last drawn
    bool shown_ = false;         // shown_: a line is on the terminal
};

// True when the stream is a terminal.
bool is_terminal(std::FILE* fp);

}  // namespace veldr
