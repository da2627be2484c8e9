#include "json_text.h"

#include <cstdio>

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes do not turn negative and pass for control characters.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
