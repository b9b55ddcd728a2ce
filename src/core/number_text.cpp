// Reading numbers users write: whole text, finite, in range.
#include "core/number_text.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The text without the blanks around it; empty when only blanks remain.
std::string trimmed(const char *text) {
    if (!text) return {};
    const char *begin = text;
    while (*begin && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    // For text of blanks alone, begin already stands on the terminator, so end equals begin and
    // the loop below never looks at the byte before it.
    const char *end = begin + std::strlen(begin);
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    return std::string(begin, end);
}

// Only a sign, digits, a point and an exponent: strtod alone would also take "nan", "inf" and hexadecimal.
bool plain_decimal(const std::string &s) {
    // Only the characters are checked, not their order: "1.2.3" or "1e" passes here and is refused
    // by the end check in read_real_text. strchr would also match a NUL, but s was built from a C
    // string and holds none.
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && !std::strchr("+-.eE", c)) return false;
    return true;
}

std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string number(long long v) { return std::to_string(v); }

// Built with append: under g++ 12 a chain of std::string sums draws a false -Wstringop-overflow.
std::string joined(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string &part : parts) text.append(part);
    return text;
}

std::string refusal(const char *text, number_read status, const std::string &wanted) {
    const char *verdict = status == number_read::not_a_number ? "' is not " : "' is out of range: it must be ";
    return joined({"'", trimmed(text), verdict, wanted});
}

}  // namespace

// A range wholly outside int comes back with lo above hi: {3000000000, 4000000000} becomes
// {3000000000, 2147483647}, and read_integer_text then accepts no value.
integer_range int_part(integer_range range) {
    return {std::max<long long>(range.lo, INT_MIN), std::min<long long>(range.hi, INT_MAX)};
}

bool in_range(double value, const real_range &range) {
    const bool above = range.open_low ? value > range.lo : value >= range.lo;
    const bool below = range.open_high ? value < range.hi : value <= range.hi;
    return above && below;
}

number_read read_integer_text(const char *text, integer_range range, long long *out) {
    const std::string s = trimmed(text);
    if (s.empty()) return number_read::not_a_number;
    const std::size_t digits = s[0] == '+' || s[0] == '-' ? 1 : 0;
    if (digits == s.size()) return number_read::not_a_number;
    // Each character after the sign must be a digit, so "1.0", "0x10" and "1 2" stop here and
    // strtoll below needs no end pointer.
    for (std::size_t i = digits; i < s.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return number_read::not_a_number;
    // strtoll sets errno only on failure, so an ERANGE left by an earlier call would refuse a good
    // number.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    // On overflow strtoll returns the nearest long long limit, which a range reaching that limit
    // would accept; ERANGE tells the two apart. A refusal leaves *out untouched.
    if (errno == ERANGE || v < range.lo || v > range.hi) return number_read::out_of_range;
    *out = v;
    return number_read::ok;
}

number_read read_real_text(const char *text, real_range range, double *out) {
    const std::string s = trimmed(text);
    if (s.empty() || !plain_decimal(s)) return number_read::not_a_number;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use: for "1e" it reads 1 and leaves end at the
    // "e", so the whole text is refused instead of passing as 1.
    if (end != s.c_str() + s.size()) return number_read::not_a_number;
    // Past the double range strtod returns an infinity with ERANGE; an underflow to zero is still a number.
    if (!std::isfinite(v) || !in_range(v, range)) return number_read::out_of_range;
    *out = v;
    return number_read::ok;
}

std::string describe_range(integer_range r) {
    const bool no_low = r.lo <= INT_MIN, no_high = r.hi >= INT_MAX;
    if (no_low && no_high) return "an integer";
    if (no_high) return joined({"an integer of at least ", number(r.lo)});
    if (no_low) return joined({"an integer of at most ", number(r.hi)});
    return joined({"an integer from ", number(r.lo), " to ", number(r.hi)});
}

std::string describe_range(real_range r) {
    // Bounds this large count as no bound, so a range up to the largest double is worded without
    // its upper end.
    const bool no_low = r.lo <= -1e300, no_high = r.hi >= 1e300;
    const std::string low = joined({r.open_low ? "above " : "at least ", number(r.lo)});
    const std::string high = joined({r.open_high ? "below " : "at most ", number(r.hi)});
    if (no_low && no_high) return "a finite number";
    // "a number of at least 0", but "a number above 0".
    if (no_high) return joined({r.open_low ? "a number " : "a number of ", low});
    if (no_low) return joined({r.open_high ? "a number " : "a number of ", high});
    if (!r.open_low && !r.open_high) return joined({"a number from ", number(r.lo), " to ", number(r.hi)});
    // Here both ends are bounded and at least one is open, so each gets its own words: {0, 1,
    // false, true} gives "a number at least 0 and below 1".
    return joined({"a number ", low, " and ", high});
}

std::string describe_refusal(const char *text, number_read status, integer_range range) {
    return refusal(text, status, describe_range(range));
}

std::string describe_refusal(const char *text, number_read status, real_range range) {
    return refusal(text, status, describe_range(range));
}
