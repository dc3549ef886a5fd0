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

// A file given up to a library that writes it by name: what the library
// leaves there replaces the target, keeping the old file's mode, or goes
// with the output; a signal takes it too; a pipe has no file to give up.
TEST_F(OutputFiles, AFileGivenUpByNameIsCommittedOrRemovedAsTheOutputsOwn) {
    const auto written_by_name = [](const fs::path& name, const char* text) {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    {
        std::FILE* old = std::fopen((dir / "lines.gpkg").c_str(), "wb");
        std::fclose(old);
        fs::permissions(dir / "lines.gpkg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    auto kept = open_output(dir / "lines.gpkg");
    auto dropped = open_output(dir / "dropped.gpkg");
    ASSERT_TRUE(kept && dropped);
    const fs::path name = kept->sink().give_up_file(".fgb");
    EXPECT_EQ(name.parent_path(), dir);
    EXPECT_EQ(name.extension(), ".fgb");
    EXPECT_FALSE(fs::exists(name)) << "free for the library to create";
    written_by_name(name, "made by name");
    EXPECT_TRUE(kept->commit());
    EXPECT_EQ(fs::file_size(dir / "lines.gpkg"), 12u);
    EXPECT_EQ(fs::status(dir / "lines.gpkg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    written_by_name(dropped->sink().give_up_file(".gpkg"), "dropped");
    dropped.reset();
    EXPECT_FALSE(fs::exists(dir / "dropped.gpkg"));
    EXPECT_TRUE(temporaries_in(dir).empty());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        install_signal_cleanup();
        auto out = open_output(dir / "signalled.gpkg");
        if (!out) _exit(3);
        const fs::path given = out->sink().give_up_file(".gpkg");
        std::FILE* f = std::fopen(given.c_str(), "wb");
        if (f == nullptr) _exit(4);
        std::raise(SIGTERM);
        _exit(5);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_TRUE(temporaries_in(dir).empty());
    EXPECT_FALSE(fs::exists(dir / "signalled.gpkg"));

    auto piped = open_output("-");
    ASSERT_TRUE(piped);
    EXPECT_TRUE(piped->sink().give_up_file(".gpkg").empty());
}

}  // namespace
}  // namespace veldr::test
