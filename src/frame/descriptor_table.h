// The map from each descriptor the library handed out to its file's record.
// A descriptor number maps to at most one record; the newest mapping wins.
#pragma once

#include "frame/open_file.h"

namespace varnostil {

// The record descriptor fd is mapped to, or nullptr.
open_file *get_open_file(int fd);

// One more than the highest descriptor number that can map to a record.
int descriptor_limit();

// Maps descriptor fd to record (the record gains a reference and fd becomes
// its newest descriptor). fd must map to no record: callers let a stale
// mapping go first. A negative fd maps nothing.
void attach_descriptor(open_file *record, int fd);

// Forgets descriptor fd and returns its record with one reference less, or
// nullptr when fd had none. The caller finishes a record left without
// references.
open_file *detach_descriptor(int fd);

// Forgets every descriptor mapped to record (it is going away).
void forget_descriptors_of(const open_file *record);

} // namespace varnostil
