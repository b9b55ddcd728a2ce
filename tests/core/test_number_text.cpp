// The one reader of numbers users write: whole text, finite, in range, and the words of its refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "core/number_text.h"

namespace {
namespace qxt_core_test_number_text {

// Runs tables of texts through the integer and real readers and checks the status of each, then
// checks the sentences built for refusals. A text is first judged as a number and then against its
// range, so "16x" and "4097" fail in different ways. The parsed value is compared only where the
// status is ok. The last test takes the same two statuses and range types and checks how they are
// put into words.
struct IntegerCase {
    const char *text;
    number_read status;
    long long value;
};

TEST(NumberText, IntegersAreWholeTextInRange) {
    // Both ends belong to the range: -5 and 4096 are accepted, -6 and 4097 refused.
    const integer_range r{-5, 4096};
    // Forms with a fraction, an exponent or a hex prefix are not integers, even if their value is
    // whole. A run of digits too long for a long long is still a number, so it counts as out of
    // range.
    const IntegerCase cases[] = {
        {"16", number_read::ok, 16},          {"  16 \t", number_read::ok, 16},   {"+7", number_read::ok, 7},
        {"-5", number_read::ok, -5},          {"4096", number_read::ok, 4096},    {"0", number_read::ok, 0},
        {"16x", number_read::not_a_number, 0}, {"abc", number_read::not_a_number, 0}, {"", number_read::not_a_number, 0},
        {"   ", number_read::not_a_number, 0}, {"-", number_read::not_a_number, 0},   {"1 6", number_read::not_a_number, 0},
        {"16.0", number_read::not_a_number, 0}, {"1e3", number_read::not_a_number, 0}, {"0x10", number_read::not_a_number, 0},
        {"4097", number_read::out_of_range, 0}, {"-6", number_read::out_of_range, 0},
        {"99999999999999999999999", number_read::out_of_range, 0},
    };
    for (const IntegerCase &c : cases) {
        long long v = 0;
        EXPECT_EQ(read_integer_text(c.text, r, &v), c.status) << "'" << c.text << "'";
        if (c.status == number_read::ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    long long v = 0;
    // A null text is refused like an empty one.
    EXPECT_EQ(read_integer_text(nullptr, r, &v), number_read::not_a_number);
}

struct RealCase {
    const char *text;
    real_range range;
    number_read status;
    double value;
};

TEST(NumberText, RealsAreFiniteDecimalsInRange) {
    // The third member shuts out the lower end and the fourth the upper end: rate refuses 0 but
    // takes 1, half_open the reverse.
    const real_range any{-1e300, 1e300}, rate{0, 1, true}, half_open{0, 1, false, true};
    // Underflow is accepted, so 1e-400 reads as 0, while 1e400 overflows and is out of range.
    const RealCase cases[] = {
        {"0.001", rate, number_read::ok, 0.001},    {" 1e-3 ", rate, number_read::ok, 1e-3},
        {"1", rate, number_read::ok, 1},            {".5", any, number_read::ok, .5},
        {"-2.5E2", any, number_read::ok, -250},     {"1e-400", any, number_read::ok, 0},
        {"0", rate, number_read::out_of_range, 0},  {"1", half_open, number_read::out_of_range, 0},
        {"0", half_open, number_read::ok, 0},       {"1e30", rate, number_read::out_of_range, 0},
        {"1e400", any, number_read::out_of_range, 0},
        {"nan", any, number_read::not_a_number, 0}, {"inf", any, number_read::not_a_number, 0},
        {"-Infinity", any, number_read::not_a_number, 0}, {"0x1p3", any, number_read::not_a_number, 0},
        {"abc", rate, number_read::not_a_number, 0}, {"0.5x", rate, number_read::not_a_number, 0},
        {"", any, number_read::not_a_number, 0},    {"1..2", any, number_read::not_a_number, 0},
    };
    for (const RealCase &c : cases) {
        // Starting from -1 shows that the reader really stored a value in the cases where 0 is
        // expected.
        double v = -1;
        EXPECT_EQ(read_real_text(c.text, c.range, &v), c.status) << "'" << c.text << "'";
        if (c.status == number_read::ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
}

TEST(NumberText, RefusalsSayWhatIsWanted) {
    // The quoted text loses its outer blanks.
    EXPECT_EQ(describe_refusal(" 16x ", number_read::not_a_number, integer_range{1, 4096}),
              "'16x' is not an integer from 1 to 4096");
    // An upper end of INT_MAX counts as no limit, so only the lower one is named.
    EXPECT_EQ(describe_refusal("0", number_read::out_of_range, integer_range{1, INT_MAX}),
              "'0' is out of range: it must be an integer of at least 1");
    EXPECT_EQ(describe_refusal("abc", number_read::not_a_number, real_range{0, 1, true}),
              "'abc' is not a number above 0 and at most 1");
    EXPECT_EQ(describe_range(real_range{0, 1e300}), "a number of at least 0");
    EXPECT_EQ(describe_range(real_range{0, 360}), "a number from 0 to 360");
    EXPECT_EQ(describe_range(integer_range{LLONG_MIN, 3}), "an integer of at most 3");
    // With both ends at the limits of int, no bound is mentioned at all.
    EXPECT_EQ(describe_range(integer_range{INT_MIN, INT_MAX}), "an integer");
}

}  // namespace qxt_core_test_number_text
}  // namespace
