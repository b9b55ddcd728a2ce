// Numbers as users write them (cfg and data-file values, command-line options). One reader for every place a
// user writes a number: the whole text, blanks around it aside, must be one number of the type asked for,
// finite and within the caller's range, so that "16x", "abc" or "nan" never quietly become 16, 0 or a NaN in a
// size. Callers turn a refusal into their own message (a configuration error naming file, line and key; the
// usage naming the option), using the wording below.
#pragma once

#include <string>

enum class number_read { ok, not_a_number, out_of_range };

// The values a key or option accepts. Integers are closed ranges; a real range may leave out either end.
struct integer_range {
    long long lo, hi;
};
struct real_range {
    double lo, hi;
    bool open_low = false;   // lo itself is refused
    bool open_high = false;  // hi itself is refused
};

// The part of range that an int holds: what a number read into an int field may be.
integer_range int_part(integer_range range);
// Whether value lies in range, its open ends left out (NaN never does).
bool in_range(double value, const real_range &range);

// A decimal integer with an optional sign.
number_read read_integer_text(const char *text, integer_range range, long long *out);
// A decimal number with an optional fraction and exponent; NaN, infinities and hexadecimal forms are refused.
number_read read_real_text(const char *text, real_range range, double *out);

// What the range asks for, for messages: "an integer from 1 to 4096", "a number above 0 and at most 1",
// "an integer of at least 0".
std::string describe_range(integer_range range);
std::string describe_range(real_range range);
// The whole reason for a refusal: "'16x' is not an integer from 1 to 4096", "'0' is out of range: it must be an
// integer from 1 to 4096".
std::string describe_refusal(const char *text, number_read status, integer_range range);
std::string describe_refusal(const char *text, number_read status, real_range range);
