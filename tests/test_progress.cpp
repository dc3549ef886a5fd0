// The progress line as a terminal of a given width shows it, on a clock the
// test moves itself: what is drawn when, how it is cut to the width, and how
// it is cleared.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "driver/progress.hpp"

namespace veldr::test {
namespace {

using Clock = TerminalProgress::Clock;
using std::chrono::milliseconds;

// FakeTerminal: a file that takes what is drawn, a width and a clock, as a terminal would have them.
struct FakeTerminal {
    std::FILE* fp = std::tmpfile();
    unsigned columns = 80;
    Clock::time_point now{};
    long read = 0;  // read: how far taken() has read

    ~FakeTerminal() { std::fclose(fp); }
    TerminalProgress progress() {
        return TerminalProgress(fp, [this] { return columns; }, [this] { return now; });
    }
    // What was written since the last call.
    std::string taken() {
        std::string text;
        std::fflush(fp);
        std::fseek(fp, read, SEEK_SET);
        for (int c; (c = std::fgetc(fp)) != EOF;) text += static_cast<char>(c);
        read = std::ftell(fp);
        std::fseek(fp, 0, SEEK_END);  // the next write goes on from the end
        return text;
    }
};

// A run shows nothing for its first second, then is redrawn at most five
// times a second; its end is drawn whenever it comes, 100 %, before the line
// is cleared across the terminal's width but its last column.
TEST(Progress, DrawsTheEndAndClearsToTheWidth) {
    FakeTerminal t;
    t.columns = 30;
    TerminalProgress p = t.progress();
    t.now += milliseconds(900);
    EXPECT_TRUE(p(100, 1000));
    EXPECT_EQ(t.taken(), "");
    t.now += milliseconds(100);
    EXPECT_TRUE(p(200, 1000));
    EXPECT_EQ(t.taken(), "\rveldr:  20% of 1000 rows");
    t.now += milliseconds(150);
    EXPECT_TRUE(p(300, 1000));
    EXPECT_EQ(t.taken(), "");  // drawn 150 ms ago
    t.now += milliseconds(10);
    EXPECT_TRUE(p(1000, 1000));
    EXPECT_EQ(t.taken(), "\rveldr: 100% of 1000 rows");
    p.clear();
    EXPECT_EQ(t.taken(), "\r" + std::string(29, ' ') + "\r");
    p.clear();
    EXPECT_EQ(t.taken(), "");  // nothing left to clear
}

// On a narrow terminal the line is cut short of the last column, so that it
// never wraps onto a line that \r cannot reach; a terminal that grew before
// the end is cleared to its new width. A run over within a second draws and
// clears nothing.
TEST(Progress, ALineNeverWraps) {
    FakeTerminal t;
    t.columns = 12;
    TerminalProgress p = t.progress();
    t.now += milliseconds(1500);
    p(3999, 3999);
    EXPECT_EQ(t.taken(), "\rveldr: 100%");
    t.columns = 100;
    p.clear();
    EXPECT_EQ(t.taken(), "\r" + std::string(99, ' ') + "\r");

    FakeTerminal quick;
    TerminalProgress q = quick.progress();
    quick.now += milliseconds(999);
    q(3999, 3999);
    q.clear();
    EXPECT_EQ(quick.taken(), "");
}

}  // namespace
}  // namespace veldr::test
