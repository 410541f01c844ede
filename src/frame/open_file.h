// The record of one protected file (device and inode) that the process holds
// open through the library, and the list of all records. All descriptors of
// one file share the record (see descriptor_table.h), so each sees the digests
// and parity the others keep current.
//
// "Record" means this in-memory state only; the files of the metadata
// directory (meta file, intent log, displaced log) are home files (see
// home/home.h).
//
// The record owns its invariants: its digest table, size, slot count, flags
// (dirty, corrupt, stale parity) and holders are private, each changed by a
// named transition. Every change of the file's length or allocation goes
// through an operation that keeps the table right (slots of blocks that are
// gone are zero, as generation leaves them; the open check takes a non-zero
// slot past the last block for damage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "frame/limits.h"

namespace varnostil {

// A file's birth time, where the file system records one.
struct birth_time {
    int64_t sec;
    uint32_t nsec;
    bool known;
    // Not known because the status failed for the moment (see moment_errors.h).
    bool unanswered = false;
};

// What names a file beyond its device number, which a file system is given
// anew when it is mounted again (another loop device, another USB port, every
// FUSE or network mount): the file system's own name, where the kernel gives
// one, and a token the library keeps on the file itself, where the file
// system has no name or no birth times (see home/lasting_identity.h).
struct lasting_identity {
    // The file system: "" where it cannot be named; otherwise a letter for
    // where the name came from and hexadecimal digits.
    char volume[40];
    unsigned char token[16];
    bool token_known;
    bool token_tried; // this process tried to give the file one
    bool taken; // the two were looked for (for a record: since it last changed file)
};

// The meta file as this process last loaded or stored it: when it is still
// the same file, no other process has stored since.
struct meta_version {
    ino_t inode;
    int64_t sec;
    long nsec;
    bool known;
};

// The number of 4096-byte blocks of a file of size bytes, a trailing partial
// block counted.
inline int64_t block_count(off_t size) {
    return size <= 0 ? 0 : (static_cast<int64_t>(size) + block_size - 1) / block_size;
}

// The slot count of a file's digest table and meta file: the allocation in
// 512-byte units where that exceeds the number of blocks (so meta files written
// on that rule stay valid), otherwise the number of blocks (sparse files, file
// systems that report no allocation, small files in one 512-byte unit).
inline int64_t slot_count(int64_t st_blocks, off_t size) {
    int64_t n = block_count(size);
    return st_blocks > n ? st_blocks : n;
}

// The most slots a record keeps (a table of 2 GiB): a file of more blocks (or,
// fully allocated, of more 512-byte units) is not protected. Its table would
// not fit in memory, and a length that asks for more is the file system's to
// take or refuse.
constexpr int64_t max_protected_slots = int64_t{1} << 27;
inline bool beyond_protection(int64_t slots) {
    return slots > max_protected_slots;
}

class open_file;
// The record's blocks whose new content waits in its window to be hashed
// (blocks/block_window.h): hashed into their slots, or dropped unhashed, or
// the window let go with the record.
void settle_pending_digests(const open_file *record);
void forget_pending_digests(const open_file *record);
void release_window(const open_file *record);

class open_file {
  public:
    // The digest table: slot b describes block b; blocks() slots are in use
    // (the meta file stores that many). The table holds in memory the slots
    // below capacity(), at least those of the file's blocks; the slots from
    // capacity() to blocks() are zero (the slot count follows the allocation,
    // eight slots a block for a fully allocated file, and slots past the
    // last block are zero), so they take no memory. Digests still pending in
    // the record's window are computed before any slot is looked at.
    unsigned char *slot(int64_t b) {
        settle_pending();
        return slot_as_is(b);
    }
    const unsigned char *slot(int64_t b) const {
        settle_pending();
        return digests_ + b * static_cast<int64_t>(digest_size);
    }
    // Slot b as it stands, pending digests not computed: only for the window,
    // which knows which slots its pending blocks will replace.
    unsigned char *slot_as_is(int64_t b) {
        return digests_ + b * static_cast<int64_t>(digest_size);
    }
    void settle_pending() const {
        if (pending_digests != 0) settle_pending_digests(this);
    }
    int64_t capacity() const { return capacity_; }
    // Whether slots [0, count) are all held in memory.
    bool holds(int64_t count) const { return count <= capacity_; }
    // The first slot in [from, to) that is not zero, or -1 (slots past
    // capacity() are zero).
    int64_t first_nonzero_slot(int64_t from, int64_t to) const;

    // Makes sure the table holds at least count slots in memory (growing it
    // geometrically, new slots zero), without changing blocks().
    void reserve(int64_t count);

    // Gives the record a table of exactly count slots, all in memory,
    // keeping as many old slots as both tables hold (new ones zero); blocks()
    // becomes count.
    void resize(int64_t count);

    // Gives the record a fresh table of count slots in use, every one zero:
    // in memory, the slots of the file's blocks at its current size (the
    // others are zero until the file grows over them).
    void start_table(int64_t count);

    // The slots in use: the meta file stores this many (see slot_count).
    int64_t blocks() const { return blocks_; }

    // At least count slots in use, the table grown to hold them.
    void use_slots(int64_t count) {
        reserve(count);
        if (blocks_ < count) blocks_ = count;
    }

    // Exactly count slots in use: those of the meta file just loaded, or the
    // count from before a load that was not kept. The table is left as it is
    // (slots past capacity() are zero).
    void set_slot_count(int64_t count) { blocks_ = count < 0 ? 0 : count; }

    // Back to count, the file's own slot count, after a meta file of more
    // slots took part in a comparison, where count still covers the file's
    // blocks (the slots past them are zero once compared).
    void refit_slots(int64_t count) {
        if (blocks_ > count && count >= block_count(size_)) blocks_ = count;
    }

    // The file is empty: no block, no slot in use.
    void emptied() {
        set_size(0);
        blocks_ = 0;
    }

    // The file's size as the record accounts it.
    off_t size() const { return size_; }

    // The file's length is now new_size: the table holds its blocks,
    // blocks() covers them, and the slots of blocks that are gone are zero.
    void set_size(off_t new_size);

    // The slot count from an fstat of the file (the allocation at the
    // record's size), the table grown to hold it.
    void take_allocation(const struct stat &st);

    // Whether st (an fstat) is of the record's file.
    bool names(const struct stat &st) const { return st.st_dev == device && st.st_ino == inode; }

    // Whether descriptor fd is still open on the record's file (it may have
    // been closed behind the library and its number given to another file);
    // st receives its fstat.
    bool still_names(int fd, struct stat *st) const;

    // Forgets the metadata held: parity and every slot zero, and the flags of
    // what was found (corrupt, stale parity, dirty) cleared.
    void reset();

    // Whether the metadata held in memory must be stored: it changed since
    // the meta file was written (a write, a length or allocation change), or
    // it was generated at the check (which stores it, and the first close
    // stores it again).
    bool dirty() const { return dirty_ != 0; }
    // The metadata held changed: the record must be stored.
    void must_store() { dirty_ = 1; }
    // What the record holds is in its meta file now (or its meta file was
    // removed, and nothing is to be stored until the next change).
    void stored() { dirty_ = 0; }

    // Damage was found that the parity cannot repair: writes through the
    // record are refused, and reads that meet damage. Only a length change
    // that cuts every damaged block away clears it.
    bool corrupt() const { return corrupt_ != 0; }
    void found_beyond_repair() { corrupt_ = 1; }
    void damage_cut_away() {
        corrupt_ = 0;
        damage_below = 0;
    }

    // Whether the meta file could be looked at stayed unknown at the check (an
    // error of the moment): the metadata held was generated in memory only,
    // and nothing is stored for the record, so the meta file on disk keeps
    // what it proves and this process's writes stay named by their entries.
    bool stores_withheld() const { return withheld_ != 0; }
    void withhold_stores() { withheld_ = 1; }
    void allow_stores() { withheld_ = 0; }

    // Another process (or a program the library does not see) changed blocks:
    // until the record is stored with a parity taken from the file, the
    // parity cannot prove a rebuild.
    bool parity_stale() const { return parity_stale_ != 0; }
    void parity_went_stale() { parity_stale_ = 1; }
    void parity_in_step() { parity_stale_ = 0; }

    // The holders of the record: descriptors that map to it, and the check
    // before a host's open until that open returns. The last to let go
    // finishes the record.
    int refs() const { return refs_; }
    void take_reference() { ++refs_; }
    // One holder less: true when none is left.
    [[nodiscard]] bool drop_reference() { return --refs_ == 0; }

    // What the record knows of its file, and the state of its work on it.
    unsigned char *parity; // the parity block, 4096 bytes
    char *path;            // the path the file was first opened by
    ino_t inode;
    int fd; // the newest descriptor of the file
    open_file *next;
    char meta_path[meta_path_size];
    dev_t device;
    birth_time birth;
    lasting_identity lasting; // taken when first needed
    mode_t mode; // the file's type and permission bits, as fstat gave them (0: not known)
    uid_t uid;   // the file's owner and group
    gid_t gid;
    // Of the file's group and other read bits (0044), those that every
    // directory on the record's path lets through to everyone of that class
    // (see home/meta_trust.h); taken when path_reach_known is 0.
    mode_t path_reach;
    int path_reach_known;
    // Writes not yet stored are named in the file's intent log first (see
    // home/write_intent.h): one bit a block, set once the block is named.
    unsigned char *announced;
    int64_t announced_bits;
    unsigned announcer; // fork generation that named them (a forked child starts afresh)
    // The file's length moved by another's doing (a program the library does
    // not see, or another process) since the record last knew it: until the
    // record is stored, a block that differs from its slot is taken as it is,
    // never rebuilt or refused.
    int length_moved;
    meta_version meta_seen;
    // A read-only descriptor of the file that the library opened for its own
    // reads where the host's descriptors cannot serve (write-only, O_DIRECT),
    // kept while the record lives so that it is not opened again for every
    // call; -1 when there is none.
    mutable int own_reader;

    // Whether own_reader is still the descriptor the library opened: open on
    // the record's file, read-only, non-blocking, closed on exec (a host may
    // have closed it and given its number to another file).
    bool reader_is_ours() const;
    // Whether own_reader still serves the library's reads: a read-only,
    // non-blocking descriptor of the record's file, whoever's it is now (a
    // positioned read through it changes nothing for anyone). Two calls,
    // where reader_is_ours takes three.
    bool reader_serves() const;

    // Blocks [unseen_first, unseen_last] may be changed by writes the library
    // never sees (a stream's buffer, a shared writable map): a block there that
    // differs from its slot is the file's content, not damage. unseen: any.
    int unseen;
    int64_t unseen_first, unseen_last;
    bool unseen_covers(int64_t b) const { return unseen && b >= unseen_first && b <= unseen_last; }
    // On a record found damaged beyond repair that expects unseen writes: the
    // blocks below damage_below may hold the damage the check found (0: no
    // block is known to). A block there that differs from its slot cannot be
    // told from that damage, so nothing the library did not see (an unseen
    // write, a length moved since, a block this process named) explains it:
    // it keeps its slot, and the file keeps its bytes.
    int64_t damage_below;
    bool may_hold_found_damage(int64_t b) const { return b < damage_below; }

    // What a power cut may leave of the home files since this process last made
    // the meta file durable with the data it describes (home/sync_order.h):
    // durable_floor, the first block that every meta file the disk may still
    // hold leaves wholly past its length (a block from there on is explained after a
    // cut by the length change alone, so naming it needs no sync; INT64_MAX
    // while no stored length is known); rewrote, whether this process changed
    // bytes below the file's length (or took others' changes) since; and
    // synced_runs, the runs named with a sync since, which widen the next.
    int64_t durable_floor;
    int rewrote;
    int synced_runs;

    // The program's own syncs (fsync and fdatasync, which the full library
    // follows): each change this process names is numbered (note_change, one
    // count for every record), and a sync that returned covers the changes
    // numbered before it started (note_synced). data_synced: every change of
    // the record is on disk by the program's doing.
    void note_change();
    void note_synced(uint64_t through) {
        if (through > synced_through) synced_through = through;
    }
    bool data_synced() const { return last_change != 0 && synced_through >= last_change; }
    uint64_t last_change;
    uint64_t synced_through;

    // Blocks whose slots wait for their digests in the record's window; the
    // block after the last one a small call touched (the window follows calls
    // that go through the file in order).
    int pending_digests;
    int64_t window_next;

  private:
    friend void del_open_file(open_file *record);
    void hold(int64_t count); // exactly count slots in memory
    friend void update_open_file(open_file *record, int fd, const struct stat &st,
                                 const birth_time &birth);
    off_t size_;
    int64_t blocks_; // slots in use
    int dirty_;
    int corrupt_;
    int parity_stale_;
    int withheld_;
    int refs_;
    unsigned char *digests_;
    int64_t capacity_; // slots
};

extern open_file *open_file_head;

// Creates a record for path, pushed at the head of the list: zero parity, no
// digest table, clean.
open_file *new_open_file(const char *path);

// The record of the file with this device and inode, or nullptr.
open_file *find_open_file(dev_t device, ino_t inode);

// Unlinks the record from the list and releases it with what it owns; any
// descriptor still mapped to it is forgotten.
void del_open_file(open_file *record);

// The record's table of exactly count slots (as open_file::resize).
inline void resize_open_file(open_file *record, int64_t count) {
    record->resize(count);
}

// The number of the latest change any record was given (see note_change).
uint64_t changes_named();

// Sets fd, then refreshes inode, device, birth time, size, blocks and the meta
// path from fstat of fd; a failing fstat ends the process.
void update_open_file(open_file *record, int fd);
// The same from fd's status, as the caller just took it (and its birth time,
// where the caller took that too).
void update_open_file(open_file *record, int fd, const struct stat &st);
void update_open_file(open_file *record, int fd, const struct stat &st, const birth_time &birth);

// Formats the meta path of an inode into out (meta_path_size bytes).
void format_meta_path(char *out, ino_t inode);

// Birth time of the open file fd, through statx.
birth_time birth_of(int fd);

// fstat of fd and its birth time, in one statx: 0, or -1 as fstat fails.
int status_and_birth(int fd, struct stat *st, birth_time *birth);

} // namespace varnostil
