// Text as the companions put it into their JSON lines.
#pragma once

#include <string>

// s as a JSON string, quotes included: '"' and '\' escaped, control
// characters as \u00XX; other bytes (UTF-8 included) as they are.
std::string json_string(const std::string &s);
