// The xfs space calls made through ioctl (xfs_io's resvsp, unresvsp, zero,
// allocsp and freesp; Linux serves the first three on every file system that
// has fallocate, ext4 among them): each is followed as the fallocate it
// stands for.
#pragma once

namespace varnostil {

bool is_space_ioctl(unsigned long request);

// The call made for the host: 0, or -1 with errno.
int space_ioctl(int fd, unsigned long request, void *argument);

} // namespace varnostil
