// The companions' JSON strings: what must be escaped is, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "json_text.h"

namespace {

TEST(JsonString, Table)
{
    struct Case {
        std::string text, json;
    } cases[] = {
        {"", "\"\""},
        {"node-1.cluster", "\"node-1.cluster\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\tnew\nline", "\"tab\\u0009new\\u000aline\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"h\xc3\xb4te", "\"h\xc3\xb4te\""},  // UTF-8 as it is
    };
    for (const Case &c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

}  // namespace
