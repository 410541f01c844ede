// Records and descriptors as the interposed calls see them: taking a newly
// opened descriptor under protection, finding the record of a descriptor the
// host passes in, and letting a record go.
#pragma once

#include <cerrno>

#include <sys/stat.h>

#include "frame/descriptor_room.h"
#include "frame/open_file.h"

namespace varnostil {

// Takes descriptor fd, just opened by the host's open of path with flags, under
// protection: a regular file gets a record (the one this process already holds
// for the file, or a new one checked against its meta file). Files of other
// types get none; so does a file the library cannot read, whose meta file is
// removed when the descriptor can change it. emptied: the open (O_TRUNC)
// emptied a file that was there before it; its meta file is removed first,
// with the warning when there was none.
void adopt_descriptor(int fd, const char *path, int flags, bool emptied = false);

// The record descriptor fd maps to while fd still refers to that record's
// file, or nullptr. A lookup only: a mapping whose descriptor was closed or
// replaced behind the library stays as it is, and nothing is checked, stored
// or opened. st receives the status of fd (st_mode is 0 when it failed).
[[nodiscard]] open_file *record_of(int fd, struct stat *st);

// The record a call on descriptor fd, which the host passes in, works with.
// A mapping whose descriptor was closed or replaced behind the library is
// finished first (its record stored, where it was the last, as a close would
// store it). Then, as record_of, the record fd maps to; otherwise, for a
// descriptor the library did not open (made by dup or dup2, inherited, or
// opened inside the C library) that refers to a regular file, the record it
// joins on this first use, like a descriptor of open: the record this process
// holds for the file, or a new one checked against its meta file. nullptr for
// other files, and for a file the library cannot read (its meta file is
// removed when the descriptor can change it). st as for record_of.
[[nodiscard]] open_file *record_for_call(int fd, struct stat *st);

// Before the host closes fd: the descriptor is forgotten, and a record left
// without descriptors is finished.
void release_before_close(int fd);

// Stores every record's metadata as the process ends normally; descriptors
// used after that pass straight through.
void finish_all_records();

// True once finish_all_records ran: every record is gone.
bool records_finished();

// Forgets descriptor fd; a record left without descriptors is finished.
// fd_valid: fd still refers to the record's file (it is not yet closed); st:
// its status, where the caller has just taken it.
void release_descriptor(int fd, bool fd_valid, const struct stat *st = nullptr);

// The file has grown (or is about to grow) beyond what the library can keep a
// table for: its meta file goes, and so does the record with every descriptor's
// mapping, so the descriptors' calls pass through from now on (a descriptor
// whose file is small again is taken under protection afresh on its next use).
void give_up_protection(open_file *record);

// The host's open found no descriptor free: the readers records keep
// (block_io) and the descriptors of its presence slots are closed, so that
// the descriptors are the host's; a record
// opens one again when it next needs it. Takes the library lock; true when
// one was closed (the open is worth making again).
bool give_up_kept_readers();

// The reader fd's record keeps, given up (a lease asked for through fd is
// granted only to the file's one descriptor). Takes the library lock.
void give_up_kept_reader(int fd);

// open() made again once after EMFILE, where the library gave up readers of
// its own for it.
template <typename Open> int open_with_room(Open open) {
    int fd = open();
    if (fd < 0 && errno == EMFILE && give_up_kept_readers()) fd = open();
    note_host_descriptor(fd);
    return fd;
}

// Stores a dirty record's metadata (or removes the meta file of a file with no
// names left) and releases the record. fd: a descriptor of the file, or -1;
// st: fd's status as the caller has just seen it name the record's file, or
// nullptr (it is taken here).
void finish_record(open_file *record, int fd, const struct stat *st = nullptr);

} // namespace varnostil
