// Assertions shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "veldr/veldr.hpp"

namespace veldr::test {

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
