#include "frame/real_calls.h"

namespace varnostil {

open_2_fn o_open_2 = nullptr;
open_3_fn o_open_3 = nullptr;
read_fn o_read = nullptr;
write_fn o_write = nullptr;
close_fn o_close = nullptr;
lseek_fn o_lseek = nullptr;
truncate_fn o_truncate = nullptr;
ftruncate_fn o_ftruncate = nullptr;
unlink_fn o_unlink = nullptr;
pread_fn o_pread = nullptr;
pwrite_fn o_pwrite = nullptr;

void *handle = nullptr;
const char *home_dir = nullptr;

} // namespace varnostil
