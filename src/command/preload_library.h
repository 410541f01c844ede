// Finding the preload libraries that go with this command: beside it in the
// build tree, or under its install prefix (PREFIX/bin/varnostil and
// PREFIX/lib/varnostil/).
#pragma once

#include <string>

namespace varnostil::command {

constexpr const char *full_library_name = "libvarnostil-full.so";
constexpr const char *eight_library_name = "libvarnostil.so";

// The library a protected run loads: the full one when it is there (unless
// eight asks for the eight-name one), else the eight-name one. Throws when
// neither is found.
std::string find_preload_library(bool eight);

// LD_PRELOAD for a run: library ahead of what existing already names
// (entries of this project's libraries left out, so none is loaded twice).
std::string preload_value(const std::string &library, const char *existing);

// existing without this project's libraries (empty when nothing is left).
std::string without_our_libraries(const char *existing);

} // namespace varnostil::command
