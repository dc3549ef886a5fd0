// What the unit and end-to-end tests share: a fixture with a folder of its
// own, and assertions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "support.hpp"
#include "veldr/veldr.hpp"

namespace veldr::test {

// FolderTest: a test with a new, empty folder for its files, dir, gone with
// all it holds once the test is over.
class FolderTest : public ::testing::Test {
protected:
    Scratch folder_;
    const std::filesystem::path dir = folder_.path();
};

// A bound of exactly edge lets open(bound, refusal) open the input; one less
// refuses it with want.
template <class Open>
void expect_bound_edge(std::uint64_t edge, Outcome want, const Open& open) {
    for (std::uint64_t bound : {edge, edge - 1}) {
        SCOPED_TRACE(bound);
        Outcome refusal = Outcome::converted;
        const bool opened = open(bound, refusal);
        EXPECT_EQ(opened, bound == edge);
        EXPECT_EQ(refusal, bound == edge ? Outcome::converted : want);
    }
}

}  // namespace veldr::test
