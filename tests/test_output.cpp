// The output file, as the driver opens and finishes it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "checks.hpp"
#include "driver/output.hpp"

namespace veldr::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> temporaries_in(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".veldr-") != std::string::npos) found.push_back(e.path());
    return found;
}

class OutputFiles : public FolderTest {};

// Several outputs pending at once (threads of one process, each converting
// a file): a terminating signal removes every one of their temporary files.
TEST_F(OutputFiles, ASignalRemovesEveryPendingTemporaryFile) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        install_signal_cleanup();
        std::vector<std::unique_ptr<OutputFile>> outs;
        for (const char* name : {"a.bmp", "b.png", "c.tif"}) outs.push_back(open_output(dir / name));
        for (const auto& out : outs)
            if (!out) _exit(3);
        if (temporaries_in(dir).size() != 3) _exit(4);
        std::raise(SIGTERM);
        _exit(5);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(temporaries_in(dir).empty());
}

// One output committed, one abandoned, one still open: only the committed
// one is in place, and the list keeps track of each on its own.
TEST_F(OutputFiles, EachOutputIsCommittedOrRemovedOnItsOwn) {
    auto kept = open_output(dir / "kept.bmp");
    auto dropped = open_output(dir / "dropped.bmp");
    auto open = open_output(dir / "open.bmp");
    ASSERT_TRUE(kept && dropped && open);
    const std::uint8_t bytes[] = {'B', 'M'};
    ASSERT_TRUE(kept->sink().write(bytes, 2));
    EXPECT_TRUE(kept->commit());
    dropped.reset();
    EXPECT_TRUE(fs::exists(dir / "kept.bmp"));
    EXPECT_EQ(fs::file_size(dir / "kept.bmp"), 2u);
    EXPECT_FALSE(fs::exists(dir / "dropped.bmp"));
    EXPECT_EQ(temporaries_in(dir).size(), 1u);
    open.reset();
    EXPECT_TRUE(temporaries_in(dir).empty());
}

}  // namespace
}  // namespace veldr::test
