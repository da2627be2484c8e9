// Arbitrary text through the strict number parsers. Besides crashes and
// undefined behaviour, the integer parser is checked against a spelled-out
// definition: optional blanks, an optional sign, decimal digits only, and
// the value within 64 bits.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "options.h"

namespace {

// Reference: 0 and the value, or -1.
int reference_long(const std::string &s, int64_t *out)
{
    size_t i = 0;
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return -1;
    __int128 v = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<__int128>(INT64_MAX) + 1) return -1;
    }
    if (negative) v = -v;
    if (v > INT64_MAX || v < INT64_MIN) return -1;
    *out = static_cast<int64_t>(v);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) return 0;  // a C string cannot hold it
    int64_t got = 0, want = 0;
    const int rc = parse_long_checked(text.c_str(), &got);
    const int ref = reference_long(text, &want);
    if (rc != ref || (rc == 0 && got != want)) abort();

    double d = 0.0;
    if (parse_double_checked(text.c_str(), &d) == 0) {
        // Accepted text converts completely: nothing is left over.
        char *end = nullptr;
        const double again = strtod(text.c_str(), &end);
        if (*end != '\0' || (!std::isnan(d) && again != d)) abort();
    }
    return 0;
}
