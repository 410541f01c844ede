// Meta files: one per inode in the metadata directory, named by the inode
// number in 16 hexadecimal digits. Content: the 4096-byte parity block, then
// the digest table (16 bytes a slot, blocks slots). No header: a meta file is
// recognised by its length, and by its owner (see meta_identity.h).
#pragma once

#include "blocks/block_io.h"
#include "home/meta_identity.h"
#include "home/meta_lock.h"
#include "frame/open_file.h"

namespace varnostil {

// The meta file found at the name choose_meta_path settled on, held open for
// the load that follows, so that it is opened once. Held only between the two
// steps of one check: the load reads the version the name held when it was
// chosen (stores rename a whole new file in and never rewrite one), as a load
// that opened the name at that moment would. The load takes it over, and a
// load after that opens the name afresh.
class chosen_meta {
  public:
    chosen_meta() = default;
    ~chosen_meta();
    chosen_meta(const chosen_meta &) = delete;
    chosen_meta &operator=(const chosen_meta &) = delete;

  private:
    friend void choose_meta_path(char *out, const file_identity &id, chosen_meta *kept);
    friend int load_meta(open_file *record, off_t *stored_length, chosen_meta *chosen);
    int fd_ = -1;
    struct stat st_ {};
    meta_owner owner_{};
    // What stands at the inode's name could not be told for the moment.
    bool unknown_ = false;
};

// What load_meta returns where the meta file could not be looked at for the
// moment (an open or status failing with an error of the moment): whether
// there is a usable one is not known, and nothing may be generated over it.
constexpr int meta_unknown = -2;

// Reads the record's meta file into its parity and table: 0, or -1 when there
// is no usable meta file (missing, unreadable, another file's, not the file
// owner's (see meta_trust.h), or, where it cannot be shown to be this file's,
// of another length than blocks slots), or meta_unknown. The record's blocks
// becomes the larger of the stored and current slot counts. stored_length, when given, receives
// the file's length the meta file was stored for (-1 where it was not
// recorded). chosen: the meta file as settle_meta_path found it at the
// record's meta path, read instead of opening the name again.
int load_meta(open_file *record, off_t *stored_length = nullptr, chosen_meta *chosen = nullptr);

// Stores the record's parity and its first blocks slots as its meta file. The
// old meta file is replaced atomically: the new content is written to a
// temporary file in the same directory and renamed over it, so a process killed
// mid-store leaves the old meta file or the new one. Under the exclusive meta
// lock. false when nothing was stored: the process is not one that writes the
// file owner's home files (see meta_trust.h), or an entry it may not replace
// stands at the name (reported once on the standard error stream), or what
// it must be made durable after (the data, the new meta file, its name) could
// not be made durable. The caller keeps its intent entries then.
//
// How the store came about: as_written, the record's own changes (stored as
// they were, so the changes this process named tell what a cut could leave);
// taken, a table taken from the file (a merge with others' changes, a check
// that took named blocks, generated metadata): the bytes it describes may be
// anyone's, and are made durable before it; generated, metadata generated
// from the content where no usable meta file was (a cut that loses it leaves
// none, and the next check generates it again): the data is written out first
// only when it changed lately (a file at rest is on disk already), and
// nothing else is synced. data reaches the file's bytes.
enum class store_kind { as_written, taken, generated };
// False, with nothing stored, under a busy lock (see meta_lock::busy).
bool store_meta(open_file *record, const meta_lock &held, block_io &data, store_kind kind);

// Whether such a store makes the file's data durable before the meta file
// (a caller may do it first, through the same block_io, and then take the
// allocation the writing out left).
bool store_needs_data_first(const open_file *record, store_kind kind);

// Whether the meta file at the record's meta path is one a power cut tore
// (as load_meta tells it): shown to be the file's, stored with a length, and
// short of a slot for a block of that length or with a zero slot among them.
bool meta_torn(const open_file *record);

// Whether the meta file is no longer the one this process last loaded or
// stored for the record: another process stored (or removed) it since.
bool meta_changed(const open_file *record);

// The meta file as it is now, for comparing with the record: its slot count
// (-1 when there is no usable meta file of the record's file), and with
// read_stored_slots, slots [first, first + count) of it (zero past its end).
class stored_meta {
  public:
    explicit stored_meta(const open_file *record);
    ~stored_meta();
    stored_meta(const stored_meta &) = delete;
    stored_meta &operator=(const stored_meta &) = delete;
    int64_t slots() const { return slots_; }
    void read_slots(int64_t first, int64_t count, unsigned char *out);

  private:
    int fd_ = -1;
    int64_t slots_ = -1;
};

// The meta path of the file with this identity. A meta file is named by the
// file's inode number; when a file of another file system with the same
// number holds that name, the file's meta file takes the name with its device
// number appended ("-" and 16 hexadecimal digits), and keeps it. Where the
// metadata directory keeps no user attributes (no meta file there names its
// file system), every meta file takes that second name, and nothing at the
// inode's own name is used. kept, when given, holds the regular file found at
// the chosen name, if the choice opened one there.
void choose_meta_path(char *out, const file_identity &id, chosen_meta *kept = nullptr);

// Points the record's meta path at its file's meta file (choose_meta_path);
// under the exclusive meta lock, before the meta file is first looked at.
void settle_meta_path(open_file *record, chosen_meta *kept = nullptr);

// What a removal does when the file has no meta file to remove: nothing, or
// print the warning as a removal that fails does (where the host asked for the
// removal: an emptying open, truncate or ftruncate to 0).
enum class missing_meta { quiet, warns };

// Whether missing_meta::warns prints at all. The full library, which sees
// every open and truncation of a day's work (temporary files made inside the
// C library and emptied through a stream included), keeps quiet.
extern bool missing_meta_warns;

// Removes the meta file of the file with this identity, if there is one and it
// is that file's. A removal that fails prints a warning and carries on.
void delete_meta_for(const file_identity &owner, missing_meta missing = missing_meta::quiet);

// Removes the record's meta file (as delete_meta_for).
void delete_meta(open_file *record, missing_meta missing = missing_meta::quiet);

} // namespace varnostil
