// The last-level cache as sysfs describes it: the size parser on a table of
// texts, and the search over a cache folder laid out as Linux lays it out.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "files.h"
#include "last_level_cache.h"

namespace {

// Only one unit letter and one closing newline may follow the digits, so "8192KK" and "8192K junk"
// fail, as does a number too large for size_t.
TEST(ParseCacheSize, Table)
{
    struct Case {
        const char *text;
        int status;
        size_t bytes;
    } cases[] = {
        {"8192K", 0, size_t{8} << 20}, {"8192K\n", 0, size_t{8} << 20}, {"32M", 0, size_t{32} << 20},
        {"1G", 0, size_t{1} << 30},    {"512", 0, 512},                  {"0K", 0, 0},
        {"", -1, 0},                   {"K", -1, 0},                     {"-1K", -1, 0},
        {"12X", -1, 0},                {"8192K junk", -1, 0},            {"8192KK", -1, 0},
        {"99999999999999999999K", -1, 0},
    };
    for (const Case &c : cases) {
        // The preset 12345 shows whether the parser wrote its output: "0K" must replace it with 0,
        // while "12X" must return -1 and leave it alone.
        size_t bytes = 12345;
        EXPECT_EQ(parse_cache_size(c.text, &bytes), c.status) << c.text;
        EXPECT_EQ(bytes, c.status == 0 ? c.bytes : 12345) << c.text;
    }
}

// mkdir fails on a folder that exists, so each call within a test needs its own index.
class CacheFolder : public ScratchDir {
protected:
    // index<i> with the three files sysfs gives each cache.
    void cache(int i, const std::string &level, const std::string &type, const std::string &size)
    {
        const std::string dir = path("index" + std::to_string(i));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(dir + "/level", level + "\n");
        write_file(dir + "/type", type + "\n");
        write_file(dir + "/size", size + "\n");
    }
};

TEST_F(CacheFolder, HighestDataOrUnifiedLevelWins)
{
    cache(0, "1", "Data", "32K");
    cache(1, "1", "Instruction", "64K");
    cache(2, "2", "Unified", "512K");
    cache(3, "3", "Unified", "8192K");
    EXPECT_EQ(last_level_cache_bytes(dir_.c_str()), size_t{8} << 20);
}

// Index 3 has the highest level but its size does not parse, and index 2 holds instructions only.
// The answer therefore falls back to level 2: 2M, or 2 << 20 bytes.
TEST_F(CacheFolder, InstructionCachesAndUnreadableSizesDoNotCount)
{
    cache(0, "1", "Data", "48K");
    cache(1, "2", "Unified", "2M");
    cache(2, "3", "Instruction", "64M");
    cache(3, "4", "Unified", "huge");
    EXPECT_EQ(last_level_cache_bytes(dir_.c_str()), size_t{2} << 20);
}

// An empty folder and a missing one give the same 0, so a caller cannot tell them apart by the
// result.
TEST_F(CacheFolder, NothingThereIsZero)
{
    EXPECT_EQ(last_level_cache_bytes(dir_.c_str()), 0u);
    EXPECT_EQ(last_level_cache_bytes((dir_ + "/no-such-folder").c_str()), 0u);
}

}  // namespace
