// The last-level cache as sysfs describes it: the size parser on a table of
// texts, and the search over a cache folder laid out as Linux lays it out;
// where the folder says nothing, the C library's answer, and where it came
// from.
#include <sys/stat.h>
#include <unistd.h>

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
    const char *source = nullptr;
    EXPECT_EQ(last_level_cache_bytes(dir_.c_str(), &source), size_t{8} << 20);
    EXPECT_STREQ(source, "sysfs");
}

TEST_F(CacheFolder, InstructionCachesAndUnreadableSizesDoNotCount)
{
    cache(0, "1", "Data", "48K");
    cache(1, "2", "Unified", "2M");
    cache(2, "3", "Instruction", "64M");
    cache(3, "4", "Unified", "huge");
    EXPECT_EQ(last_level_cache_bytes(dir_.c_str(), nullptr), size_t{2} << 20);
}

// What glibc says, asked here on its own: level 3 first, then level 2.
size_t cache_from_sysconf(const char **source)
{
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE), l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    const size_t bytes = l3 > 0 ? size_t(l3) : l2 > 0 ? size_t(l2) : 0;
    *source = bytes != 0 ? "sysconf" : "";
    return bytes;
}

TEST_F(CacheFolder, NothingThereFallsBackToSysconf)
{
    const char *expected = nullptr;
    const size_t bytes = cache_from_sysconf(&expected);
    EXPECT_EQ(sysconf_last_level_cache_bytes(), bytes);
    // An empty folder, a missing one, and one whose only cache is for
    // instructions: sysfs says nothing in each.
    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    cache(0, "1", "Instruction", "32K");
    for (const std::string &dir : {path("empty"), dir_ + "/no-such-folder", dir_}) {
        const char *source = "untouched";
        EXPECT_EQ(last_level_cache_bytes(dir.c_str(), &source), bytes) << dir;
        EXPECT_STREQ(source, expected) << dir;
    }
}

TEST(CacheSourceText, UnknownSaysWhatWasTried)
{
    EXPECT_STREQ(cache_source_text("sysfs"), "sysfs");
    EXPECT_STREQ(cache_source_text("sysconf"), "sysconf");
    EXPECT_STREQ(cache_source_text(""), "unknown (tried sysfs cpu0/cache/index*, sysconf)");
}

}  // namespace
