// Where the caller form's Print goes instead of a printer, for tests only.
#pragma once

#include <string>

namespace tessaly {

// The PDF file a test binary asks Print to write, through the function
// `const char* orvelin_print_to_file_v1()` it defines; empty otherwise. The program
// defines no such function, and nothing in the environment switches it on.
std::string printToFileForTests();

}  // namespace tessaly
