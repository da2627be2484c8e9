// A host's facts as rowdot-link reads them: the CPU's name from cpuinfo
// files as x86-64 and arm64 kernels write them, and MemTotal from meminfo.
#include <string>

#include "files.h"
#include "host_facts.h"

namespace {

// Adds nothing to ScratchDir; the derived name only gives these tests a suite of their own.
class FactFiles : public ScratchDir {};

TEST_F(FactFiles, CpuModelTable)
{
    // The x86 row has two processors with different names, so the first must win. Its "model" line
    // comes before "model name" and must not be taken for it. The arm64 row has no name at all, so
    // the answer is put together from the implementer and part values.
    struct Case {
        const char *name, *cpuinfo, *model;
    } cases[] = {
        {"x86", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel\t\t: 1\nmodel name\t: AMD EPYC 7763 64-Core\n"
                "processor\t: 1\nmodel name\t: something else\n",
         "AMD EPYC 7763 64-Core"},
        {"arm64", "processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\nCPU architecture: 8\n"
                  "CPU variant\t: 0x1\nCPU part\t: 0xd0c\nCPU revision\t: 1\n",
         "CPU implementer 0x41 part 0xd0c"},
        {"old arm", "Processor\t: ARMv7 Processor rev 4 (v7l)\nHardware\t: BCM2835\n", "ARMv7 Processor rev 4 (v7l)"},
        {"hardware only", "processor\t: 0\nHardware\t: Board X\n", "Board X"},
        {"no model", "processor\t: 0\nflags\t\t: fpu\n", ""},
        {"a key that only starts alike", "model name extra\t: no\nmodel\t: 3\n", ""},
    };
    for (const Case &c : cases) {
        const std::string file = put("cpuinfo", c.cpuinfo);
        // Filled beforehand so that the rows expecting "" pass only if the call itself empties the
        // buffer.
        char model[256] = "untouched";
        cpu_model_from(file.c_str(), model, sizeof model);
        EXPECT_STREQ(model, c.model) << c.name;
    }
    char model[256] = "untouched";
    cpu_model_from(path("no-such-file").c_str(), model, sizeof model);
    EXPECT_STREQ(model, "");
    // Cut to fit, NUL-terminated.
    char small[5];
    // Five bytes hold four characters and the NUL, so ABCDEFGH comes back as ABCD.
    cpu_model_from(put("cpuinfo", "model name\t: ABCDEFGH\n").c_str(), small, sizeof small);
    EXPECT_STREQ(small, "ABCD");
}

TEST_F(FactFiles, MemTotalInBytes)
{
    // The ull keeps the product in 64 bits: 16318588 * 1024 is 16710234112, more than 32 bits can
    // hold.
    EXPECT_EQ(mem_total_from(put("meminfo", "MemTotal:       16318588 kB\nMemFree:  1 kB\n").c_str()),
              16318588ull * 1024);
    EXPECT_EQ(mem_total_from(put("meminfo", "MemFree:  7 kB\nMemTotal: 2048 kB\n").c_str()), 2048ull * 1024);
    // Zero is the answer both for a file without the MemTotal line and for a missing file.
    EXPECT_EQ(mem_total_from(put("meminfo", "MemFree:  7 kB\n").c_str()), 0u);
    EXPECT_EQ(mem_total_from(path("no-such-file").c_str()), 0u);
}

TEST(HostFacts, ThisMachine)
{
    host_facts f;
    read_host_facts(&f);
    EXPECT_GT(f.cores, 0);
    EXPECT_GT(f.memory_bytes, 0u);
    // rfind from position 0 can match only at the start, so 0 means the text begins with "Linux ".
    EXPECT_EQ(std::string(f.kernel).rfind("Linux ", 0), 0u) << f.kernel;
}

}  // namespace
