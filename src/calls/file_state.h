// Records and descriptors as the interposed calls see them: taking a newly
// opened descriptor under protection, finding the record of a descriptor the
// host passes in, and letting a record go.
#pragma once

#include <sys/stat.h>

#include "frame/open_file.h"

namespace varnostil {

// Takes descriptor fd, just opened by the host's open of path with flags, under
// protection: a regular file gets a record (the one this process already holds
// for the file, or a new one checked against its meta file). Files of other
// types get none; so does a file the library cannot read, whose meta file is
// removed when the descriptor can change it.
void adopt_descriptor(int fd, const char *path, int flags);

// The record of descriptor fd, when fd still refers to the record's file; st
// receives fstat of fd (st_mode is 0 when fstat failed). A descriptor whose
// number the library had mapped but that now refers to something else (it was
// closed or replaced behind the library) is let go first.
open_file *record_for(int fd, struct stat *st);

// A descriptor the library did not open (made by dup or dup2, inherited, or
// opened inside the C library) that refers to a regular file is taken under
// protection on its first use, like a descriptor of open: it joins the
// record this process holds for the file, or the file is checked. nullptr for
// other files, and for a file the library cannot read (its meta file is
// removed when the descriptor can change it).
open_file *join_record(int fd, const struct stat &st);

// Stores every record's metadata as the process ends normally; descriptors
// used after that pass straight through.
void finish_all_records();

// True once finish_all_records ran.
bool records_finished();

// Forgets descriptor fd; a record left without descriptors is finished.
// fd_valid: fd still refers to the record's file (it is not yet closed).
void release_descriptor(int fd, bool fd_valid);

// Stores a dirty record's metadata (or removes the meta file of a file with no
// names left) and releases the record. fd: a descriptor of the file, or -1.
void finish_record(open_file *record, int fd);

} // namespace varnostil
