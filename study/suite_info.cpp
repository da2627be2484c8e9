// rowdot-info: prints, as one JSON object, what the programs of this build
// were built from and with, and what they choose on this machine:
//   {"compiler": ..., "compiler_version": ..., "build_type": ..., "flags": ...,
//    "revision": ..., "kernel_path": ..., "mpi_library": ...}
// "revision" is "" outside a git checkout; "mpi_library" is null in a build
// without MPI. Needs no launcher: the MPI library answers before MPI_Init.
#include <cstdio>
#include <string>

#include "build_revision.h"
#include "kernel_paths.h"

#ifdef ROWDOT_WITH_MPI
#include <mpi.h>
#endif

namespace {

std::string json_string(const std::string &s)
{
    std::string out = "\"";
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

}  // namespace

int main()
{
    printf("{\"compiler\": %s, \"compiler_version\": %s, \"build_type\": %s, \"flags\": %s, "
           "\"revision\": %s, \"kernel_path\": %s, \"mpi_library\": %s}\n",
           json_string(ROWDOT_COMPILER).c_str(), json_string(__VERSION__).c_str(),
           json_string(ROWDOT_BUILD_TYPE).c_str(), json_string(ROWDOT_COMPILE_FLAGS).c_str(),
           json_string(ROWDOT_REVISION).c_str(), json_string(multiply_rows_path()).c_str(),
           mpi_library().c_str());
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
