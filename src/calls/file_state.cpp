#include "calls/file_state.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "home/home.h"
#include "whole_file/file_check.h"
#include "whole_file/merged_store.h"
#include "frame/call_scope.h"
#include "frame/descriptor_room.h"
#include "frame/descriptor_table.h"
#include "frame/fatal.h"
#include "frame/quick_status.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

// Defined by the full library only, which also sees the standard streams'
// writes: fd, now mapped to record, may be one of them.
__attribute__((weak, visibility("hidden"))) void descriptor_mapped(open_file *record, int fd);

namespace {

bool finished = false;

void map_descriptor(open_file *record, int fd) {
    attach_descriptor(record, fd);
    if (descriptor_mapped) descriptor_mapped(record, fd);
}

bool can_change(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
}

// The file behind an attached record was emptied by the open that attached it.
void reset_to_empty(open_file *record) {
    record->reset();
    record->emptied();
    record->must_store();
}

} // namespace

void adopt_descriptor(int fd, const char *path, int flags, bool emptied) {
    struct stat st;
    birth_time birth;
    if (status_and_birth(fd, &st, &birth) != 0 || !S_ISREG(st.st_mode)) return;
    if (get_open_file(fd) != nullptr) release_descriptor(fd, false);
    if (!protectable(fd, path, st)) return;
    if (beyond_protection(slot_count(st.st_blocks, st.st_size))) {
        // Too large to keep a table of: left alone, and a meta file of it
        // would go stale through this descriptor.
        if (can_change(flags)) delete_meta_for(identity_of_stat(fd, st));
        return;
    }

    open_file *record = find_open_file(st.st_dev, st.st_ino);
    if (record != nullptr) {
        // The file is open already: its record is current, no check needed.
        if (emptied) {
            delete_meta(record, missing_meta::warns);
            reset_to_empty(record);
        } else if ((flags & O_TRUNC) && st.st_size == 0 && record->size() != 0) {
            reset_to_empty(record);
        }
        map_descriptor(record, fd);
        return;
    }
    record = new_open_file(path);
    update_open_file(record, fd, st, birth);
    record->start_table(record->blocks());
    // The flags the descriptor was opened with are its status flags as far
    // as the library's reads and writes go (access mode, O_APPEND, O_DIRECT).
    block_io io(record, fd, flags);
    if (!io.readable()) {
        // Writes through this descriptor cannot be accounted: a meta file of the
        // file would go stale, so it goes.
        if (can_change(flags)) delete_meta(record);
        del_open_file(record);
        return;
    }
    // What described the content before the open emptied it goes first.
    if (emptied) delete_meta(record, missing_meta::warns);
    check_at_open(record, io);
    map_descriptor(record, fd);
}

namespace {

// A descriptor the library did not open joins the record of its file (or the
// file is checked), as if the host had opened it.
open_file *join_record(int fd, const struct stat &st) {
    if (!S_ISREG(st.st_mode) || finished) return nullptr;
    int flags = o_fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH)) return nullptr;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // The record is named by the file's path as the kernel knows it: the
    // record must still reach its file after this descriptor is closed or
    // given to another file behind the library, and a link through the
    // descriptor would then lead elsewhere.
    path_buffer resolved;
    char *name = resolved.chars();
    ssize_t n = o_readlink(link, name, path_buffer::size - 1);
    bool named = n > 0 && name[0] == '/';
    if (named) name[n] = '\0';
    adopt_descriptor(fd, named ? name : link, flags & ~O_TRUNC);
    return get_open_file(fd);
}

} // namespace

open_file *record_of(int fd, struct stat *st) {
    open_file *record = get_open_file(fd);
    if (status_without_times(fd, st) != 0) {
        st->st_mode = 0;
        return nullptr;
    }
    return record != nullptr && record->names(*st) ? record : nullptr;
}

open_file *record_for_call(int fd, struct stat *st) {
    note_host_descriptor(fd);
    open_file *record = record_of(fd, st);
    if (record != nullptr) return record;
    // Closed or replaced behind the library: the mapping is stale, and goes.
    if (get_open_file(fd) != nullptr) release_descriptor(fd, false);
    return st->st_mode == 0 ? nullptr : join_record(fd, *st);
}

namespace {

// Whether a record whose last descriptor the host closes is offered to a
// standard stream: one with something to store, or whose file is too large
// to check again cheaply. A small file's clean record is finished; a stream
// that names the file checks it afresh at its first use, as any descriptor
// the library did not open, with the same outcome, and the last close of
// every small file read saves a status of each stream.
bool worth_handing(const open_file *record, const struct stat &st) {
    constexpr int64_t checked_again_cheaply = 16; // blocks: one batch of MD5 lanes
    return record->dirty() || record->unseen || st.st_size != record->size() ||
           block_count(record->size()) > checked_again_cheaply;
}

// The host closes the last descriptor of a record it knows of, but a standard
// stream may name the same file: dd and shells open a file, dup2 it onto 0 or
// 1 and close the original. That stream joins the record now, as it would on
// its first use, and the record lives on without being checked again.
// Returns whether a stream took it.
bool hand_to_standard_stream(open_file *record, int closing) {
    for (int stream = 0; stream <= 2; ++stream) {
        if (stream == closing || get_open_file(stream) != nullptr) continue;
        struct stat st;
        if (!record->still_names(stream, &st)) continue;
        int flags = o_fcntl(stream, F_GETFL);
        if (flags < 0 || (flags & O_PATH)) continue;
        attach_descriptor(record, stream);
        return true;
    }
    return false;
}

// A shell that moved a file onto a standard stream puts the stream back with
// a dup2 the library does not see: a stream mapped to the record that no
// longer names its file lets go first, so that it does not keep the record
// alive past its last real descriptor.
void drop_moved_streams(open_file *record, int closing) {
    for (int stream = 0; stream <= 2 && record->refs() > 1; ++stream) {
        if (stream == closing || get_open_file(stream) != record) continue;
        struct stat st;
        if (!record->still_names(stream, &st)) detach_descriptor(stream);
    }
}

} // namespace

void release_before_close(int fd) {
    open_file *record = get_open_file(fd);
    if (record == nullptr) return;
    struct stat st;
    bool valid = record->still_names(fd, &st);
    if (!finished) {
        drop_moved_streams(record, fd);
        if (valid && record->refs() == 1 && st.st_nlink > 0 && worth_handing(record, st) &&
            hand_to_standard_stream(record, fd) && (record->dirty() || st.st_size != record->size())) {
            // Stored now, as this close would have stored it: a shell puts
            // its stream back behind the library, and the meta file must not
            // wait for a descriptor that no longer names the file.
            block_io io(record, fd);
            follow_length(record, io, st.st_size);
            record->take_allocation(st);
            store_record(record, io);
            record->stored();
        }
    }
    release_descriptor(fd, valid, valid ? &st : nullptr);
}

bool records_finished() {
    return finished;
}

void finish_all_records() {
    finished = true;
    while (open_file_head != nullptr)
        finish_record(open_file_head, open_file_head->fd);
}

void release_descriptor(int fd, bool fd_valid, const struct stat *st) {
    open_file *record = detach_descriptor(fd);
    if (record != nullptr && record->refs() == 0)
        finish_record(record, fd_valid ? fd : -1, fd_valid ? st : nullptr);
}

void give_up_protection(open_file *record) {
    delete_meta(record);
    del_open_file(record);
}

void finish_record(open_file *record, int fd, const struct stat *seen) {
    if (fatal_in_progress()) return;
    struct stat st;
    // The descriptor may have been closed behind the library (by the C
    // library's own close, as fclose does) and its number given to another
    // file since: only a descriptor of the record's own file is used.
    bool known;
    if (seen != nullptr && fd >= 0) {
        st = *seen;
        known = true;
    } else {
        known = record->still_names(fd, &st);
    }
    if (!known) fd = -1;
    // Without a descriptor of its own left (a stream the host moved back, a
    // descriptor closed behind the library), the file's length and
    // allocation are taken by its path, where that still names it.
    bool by_path = !known && o_stat(record->path, &st) == 0 && record->names(st);
    if (known && st.st_nlink == 0) {
        // The file has no names left: nothing may stay behind for it.
        delete_meta(record);
        delete_displaced(identity_of(record));
    } else if (record->dirty() || (known && st.st_size != record->size())) {
        // A length changed unseen since the last call is the file's new state
        // too, and is stored.
        block_io io(record, fd);
        if (known || by_path) {
            follow_length(record, io, st.st_size);
            record->take_allocation(st);
        }
        store_record(record, io);
    } else {
        // Blocks named for a change that failed: nothing of them is unstored.
        withdraw_entries(record);
    }
    del_open_file(record);
}

bool give_up_kept_readers() {
    call_scope scope;
    bool closed = false;
    for (open_file *r = open_file_head; r != nullptr; r = r->next) {
        if (r->own_reader < 0) continue;
        if (r->reader_is_ours()) {
            o_close(r->own_reader);
            closed = true;
        }
        r->own_reader = -1;
    }
    if (give_up_presence()) closed = true;
    return closed;
}

void give_up_kept_reader(int fd) {
    call_scope scope;
    struct stat st;
    // The file's record, whichever descriptors map to it: a lease is granted
    // by the file's descriptors, not by fd's mapping.
    if (status_without_times(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    open_file *record = find_open_file(st.st_dev, st.st_ino);
    if (record == nullptr || record->own_reader < 0) return;
    if (record->reader_is_ours()) o_close(record->own_reader);
    record->own_reader = -1;
}

} // namespace varnostil
