// rowdot-info: prints, as one JSON object, what the programs of this build
// were built from and with, and what they choose on this machine:
//   {"version": ..., "compiler": ..., "compiler_version": ..., "build_type": ...,
//    "flags": ..., "revision": ..., "kernel_path": ..., "mpi_library": ...,
//    "llc_bytes": ..., "llc_source": ...}
// "revision" is "" outside a git checkout; "mpi_library" is null in a build
// without MPI; "llc_bytes" (the last-level cache) comes from sysfs, else
// from the C library's sysconf, and is 0 when neither says, as
// "llc_source" tells. Needs no launcher: the MPI library answers before
// MPI_Init.
#include <cstdio>
#include <cstring>
#include <string>

#include "build_revision.h"
#include "json_text.h"
#include "kernels.h"
#include "last_level_cache.h"
#include "messages.h"

#ifdef ROWDOT_WITH_MPI
#include <mpi.h>
#endif

namespace {

std::string mpi_library()
{
#ifdef ROWDOT_WITH_MPI
    char version[MPI_MAX_LIBRARY_VERSION_STRING] = {};
    int length = 0;
    if (MPI_Get_library_version(version, &length) != MPI_SUCCESS) return "null";
    std::string text(version, static_cast<size_t>(length > 0 ? length : 0));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0' || text.back() == ' ')) text.pop_back();
    return json_string(text);
#else
    return "null";
#endif
}

const char USAGE[] =
    "Usage: rowdot-info [--help | --version]\n"
    "Prints one JSON line on what this build of the rowdot suite was made from and with, and what it\n"
    "chooses on this machine: the suite's version and source revision, the compiler, its version, the\n"
    "build type and compile flags, the multiply kernel chosen for this CPU, the MPI library's own\n"
    "version string (null without MPI) and the last-level cache size from sysfs, else from the C\n"
    "library's sysconf (0 if unknown), with where it came from.\n"
    "It measures nothing. Exit status 0, or 1 after one line on stderr.\n";

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0 &&
                     strcmp(argv[1], "--version") != 0)) {
        fprintf(stderr, "Usage: rowdot-info [--help | --version]\n");
        return 1;
    }
    begin_report();
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("rowdot-info (rowdot suite) %s\n", ROWDOT_VERSION);
    } else if (argc == 2) {
        fputs(USAGE, stdout);
    } else {
        const char *llc_source = "";
        const size_t llc = last_level_cache_bytes("/sys/devices/system/cpu/cpu0/cache", &llc_source);
        printf("{\"version\": %s, \"compiler\": %s, \"compiler_version\": %s, \"build_type\": %s, \"flags\": %s, "
               "\"revision\": %s, \"kernel_path\": %s, \"mpi_library\": %s, \"llc_bytes\": %zu, "
               "\"llc_source\": %s}\n",
               json_string(ROWDOT_VERSION).c_str(), json_string(ROWDOT_COMPILER).c_str(),
               json_string(__VERSION__).c_str(), json_string(ROWDOT_BUILD_TYPE).c_str(),
               json_string(ROWDOT_COMPILE_FLAGS).c_str(), json_string(ROWDOT_REVISION).c_str(),
               json_string(multiply_rows_path()).c_str(), mpi_library().c_str(),
               llc, json_string(cache_source_text(llc_source)).c_str());
    }
    return finish_report("Error: ") == 0 ? 0 : 1;
}
