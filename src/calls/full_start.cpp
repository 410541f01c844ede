// The full library's part of start-up, run by the load-time constructor after
// the common start.
#include "blocks/block_io.h"
#include "home/home.h"
#include "calls/standard_streams.h"

namespace varnostil {

void start_doors() {
    // A day's work empties many files that never had a meta file (temporary
    // files made inside the C library, then written through a stream): no
    // warning that there was none to remove.
    missing_meta_warns = false;
    readers_kept = true;
    take_standard_streams();
}

} // namespace varnostil
