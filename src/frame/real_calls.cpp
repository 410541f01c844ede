/*
 * Defines one pointer for each entry of real_calls.def, null until start-up resolves it, and two
 * start-up variables.
 */
#include "frame/real_calls.h"

namespace varnostil {

#define REAL_CALL(name, ...) name##_fn o_##name = nullptr;
#define REAL_CALL_VARIADIC(name, ...) name##_fn o_##name = nullptr;
#include "frame/real_calls.def"
#undef REAL_CALL
#undef REAL_CALL_VARIADIC

void *handle = nullptr;
const char *home_dir = nullptr;

} // namespace varnostil
