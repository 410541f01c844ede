// The C library's functions found from its own symbol table are the ones the
// dynamic loader gives for the same names, for every call the library makes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "frame/c_library_symbols.h"

namespace {

TEST(c_library_symbols, every_real_call_is_the_loaders_own) {
    void *c = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(c, nullptr);
    const char *names[] = {
#define REAL_CALL(name, symbol, ...) #symbol,
#define REAL_CALL_VARIADIC(name, symbol, ...) #symbol,
#include "frame/real_calls.def"
#undef REAL_CALL
#undef REAL_CALL_VARIADIC
        // Names with an older, hidden version beside the default one, and the
        // fortified calls found by name at run time.
        "realpath", "fmemopen", "__read_chk", "__open_2",
    };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        void *expected = dlsym(c, name);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(varnostil::c_library_symbol(name), expected);
    }
    dlclose(c);
}

TEST(c_library_symbols, names_it_does_not_define_are_not_found) {
    for (const char *name : {"", "no_such_call", "open_", "ope", "varnostil_open"})
        EXPECT_EQ(varnostil::c_library_symbol(name), nullptr) << name;
}

} // namespace
