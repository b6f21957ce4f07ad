// The census build of the primitives (QZ_WRAP_CENSUS, used by tools/census):
// a primitive that wraps or saturates reports the line that called it, the
// compound primitives report their caller's line for the wraps inside them,
// values in range report nothing, and constant evaluation reports nothing.
#define QZ_WRAP_CENSUS 1
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "fixed/primitives.h"

namespace {

struct Report {
    std::string primitive;
    int line;
};
std::vector<Report> reports;

// Compile-time evaluation of a wrapping primitive is still allowed and
// reports nothing.
static_assert(qz::wrap_add(0x7fffffff, 1) == -0x7fffffff - 1);
static_assert(qz::narrow16(40000) == 40000 - 65536);

}  // namespace

namespace qz {
void census_count(const char* primitive, const char*, int line) { reports.push_back({primitive, line}); }
}  // namespace qz

namespace {

TEST(WrapCensus, EachWrapOrSaturationReportsItsCaller) {
    struct Case {
        const char* primitive;
        int32_t got, want;
    };
    reports.clear();
    // One case per line, from the line after this one on.
    const int first = __LINE__ + 2;
    const Case cases[] = {
        {"wrap_add", qz::wrap_add(0x7fffffff, 1), -0x7fffffff - 1},
        {"wrap_sub", qz::wrap_sub(-0x7fffffff - 1, 1), 0x7fffffff},
        {"wrap_mul", qz::wrap_mul(65536, 65536), 0},
        {"wrap_neg", qz::wrap_neg(-0x7fffffff - 1), -0x7fffffff - 1},
        {"wrap_shl", qz::shift_left(3, 31), -0x7fffffff - 1},
        {"shift_left", qz::shift_left(1, 32), 0},
        {"narrow16", qz::narrow16(32768), -32768},
        {"sat16", qz::sat16(-40000), -32768},
        {"sat16_sym", qz::sat16_sym(-32768), -32767},
        {"sat32", qz::sat32(int64_t{1} << 40), 0x7fffffff},
        {"sat16_q15", qz::mul16x32_q15(32767, 0x40000000), 1073676289},
        {"double_q15", qz::double_q15(20000), 32767},
        {"wrap_add", qz::shr_round(0x7fffffff, 1), -0x40000000},
        {"narrow16", qz::div32_16(100000, 1), -31072},
    };
    ASSERT_EQ(reports.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(cases[i].primitive);
        EXPECT_EQ(cases[i].got, cases[i].want);
        EXPECT_EQ(reports[i].primitive, cases[i].primitive);
        EXPECT_EQ(reports[i].line, first + static_cast<int>(i));
    }
}

TEST(WrapCensus, ValuesInRangeReportNothing) {
    reports.clear();
    EXPECT_EQ(qz::wrap_add(0x7ffffffe, 1), 0x7fffffff);
    EXPECT_EQ(qz::narrow16(-32768), -32768);
    EXPECT_EQ(qz::sat16(32767), 32767);
    EXPECT_EQ(qz::shift_left(0, 40), 0);
    EXPECT_EQ(qz::shr_round(-3, 1), -1);
    EXPECT_EQ(qz::mul16x32_q15(32767, 0x3fffffff), 1073709055);
    EXPECT_EQ(qz::double_q15(16383), 32766);
    EXPECT_EQ(qz::mul16_r15(-32768, -32768), 32768);
    EXPECT_TRUE(reports.empty());
}

}  // namespace
