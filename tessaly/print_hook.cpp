/*
 * Looks up a test hook by symbol name at run time and returns the file it names, or empty.
 */
#include "tessaly/print_hook.h"

#include <dlfcn.h>

namespace tessaly {

std::string printToFileForTests() {
    using FileFn = const char* (*)();
    const auto file = reinterpret_cast<FileFn>(dlsym(RTLD_DEFAULT, "orvelin_print_to_file_v1"));
    const char* name = file ? file() : nullptr;
    return name ? name : "";
}

}  // namespace tessaly
