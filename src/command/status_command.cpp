/*
 * Compares the metadata directory with the files it describes, to report on it or to clear it out.
 * Both commands first survey the directory; where paths are given, find_unowned then walks them
 * and sorts the meta files that no walked file owns into proven orphans and unproven ones.
 * show_status only prints what it finds, while collect_garbage passes the proven orphans and the
 * temporary files of ended processes to the removers. The survey is already old by then, so each
 * remover takes the inode's lock and looks at the file again before it unlinks. The exit status is
 * threaded through by reference, so one failure marks the run without ending it.
 */
#include "command/status_command.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "home/home.h"
#include "command/command_error.h"
#include "command/exit_codes.h"
#include "command/file_report.h"
#include "command/events_command.h"
#include "command/home_survey.h"
#include "command/metadata_home.h"
#include "command/progress_bar.h"
#include "command/walk_moves.h"

namespace varnostil::command {

namespace {

const char *orphan_name(orphan_kind kind) {
    switch (kind) {
    case orphan_kind::unproven:
        return "owner-elsewhere";
    case orphan_kind::inode_reused:
        return "inode-reused";
    case orphan_kind::file_system_seen:
        return "owner-gone";
    }
    // A value outside the enumerators gets the same word as unproven, the kind that claims least.
    return "owner-elsewhere";
}

const char *orphan_text(orphan_kind kind) {
    switch (kind) {
    case orphan_kind::unproven:
        return "its file is not under these directories (it may live elsewhere: kept by gc)";
    case orphan_kind::inode_reused:
        return "orphan: its inode number now holds another file";
    case orphan_kind::file_system_seen:
        return "orphan: its whole file system was searched and its file is gone";
    }
    return "";
}

struct unowned_report {
    walk_result walk;
    std::vector<unowned_meta> metas;
};

// removing: for gc, whose walk must not have missed a file moved during it
// past the directories listed (it would count as gone); status only tells.
unowned_report find_unowned(const home_survey &survey, const command_options &options,
                            bool removing, int &status) {
    unowned_report r;
    // The survey was taken before this walk, and the home is looked at once more after it, so the
    // match can take account of meta files that changed while the walk ran.
    r.walk = walk_paths(options.paths, true, survey.home, removing);
    home_entries in_home = look_in_home(survey.home, r.walk);
    // Must come before covered_devices, which is handed the walk with the devices marked
    // incomplete here, and before the errors are reported, since it adds its own to them.
    if (removing) notice_moves(r.walk);
    std::vector<dev_t> covered = covered_devices(options.paths, r.walk);
    r.metas = unowned_metas(survey, r.walk, covered, in_home);
    report_walk_errors(r.walk, options.json);
    if (!r.walk.errors.empty()) status = combine_exit(status, exit_error);
    return r;
}

bool same_owner(const file_identity &a, const file_identity &b) {
    // Device and inode alone would not do, because an inode number is used again after its file is
    // gone; the birth time tells the two files apart. If only one side knows its birth time they
    // count as different, which keeps the meta file.
    return a.device == b.device && a.inode == b.inode && a.birth.known == b.birth.known &&
           a.birth.sec == b.birth.sec && a.birth.nsec == b.birth.nsec;
}

// Removes an orphan meta file under the inode's exclusive lock, once it is
// seen to be the same file (the same recorded owner) still: a host may have
// stored a new meta file at the name meanwhile. Its intent log goes after
// the lock is let go (keeping the entries of live writers; that takes the
// lock itself).
bool remove_orphan(const home_survey &survey, const meta_entry &m) {
    std::string path = survey.home + "/" + m.name;
    // A file's home files are its owner's, and so is its lock.
    struct stat before;
    // The owner has to be known before the lock can be taken, so the name is looked at once
    // without it. Nothing read here decides the removal.
    if (lstat(path.c_str(), &before) != 0) return false;
    file_owner owner{before.st_uid, before.st_gid, before.st_mode};
    {
        meta_lock lock(owner.uid, m.inode, true);
        // Held by one of its owner's processes: kept, for a later gc.
        if (lock.busy()) return false;
        // O_NOFOLLOW refuses a symbolic link at the name, and O_NONBLOCK keeps the open from
        // hanging on a FIFO, which the S_ISREG test then turns away.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) return false;
        struct stat st;
        file_identity now;
        // The order matters: now is filled by stored_owner and is compared only if that succeeded.
        // A file whose owner cannot be read is kept.
        bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && stored_owner(fd, &now) &&
                    same_owner(now, m.owner);
        close(fd);
        if (!same) return false;
        if (unlink(path.c_str()) != 0) {
            // A file that is gone already is no failure, but it returns false so that gc does not
            // count it as its own removal. Other errors are thrown, and removed() reports them.
            if (errno != ENOENT) throw command_error(with_errno("cannot remove " + path, errno));
            return false;
        }
    }
    // Outside the block on purpose: the lock's scope has ended, and remove_intent takes the same
    // lock itself.
    remove_intent(path.c_str(), owner);
    return true;
}

// A temporary file is removed only while no store of its inode can be in
// progress (under the exclusive lock) and its process has ended.
bool remove_temporary(const home_survey &survey, const temporary_entry &t) {
    std::string path = survey.home + "/" + t.name;
    struct stat st;
    // This first look only gives the user id that the lock needs.
    if (lstat(path.c_str(), &st) != 0) return false;
    meta_lock lock(st.st_uid, t.inode, true);
    // Signal 0 sends nothing and only asks whether the process exists. EPERM means that it does
    // but belongs to another user; errno is read only after kill has failed. A process id since
    // taken by an unrelated process also keeps the file.
    if (lock.busy() || kill(t.pid, 0) == 0 || errno == EPERM) return false;
    // Looked at again because the name may have vanished or been replaced before the lock was
    // held.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (unlink(path.c_str()) == 0) return true;
    if (errno != ENOENT) throw command_error(with_errno("cannot remove " + path, errno));
    return false;
}

// One removal; a failure is reported and the run goes on, ending with the
// error status.
template <typename Entry, typename Remove>
bool removed(const home_survey &s, const Entry &e, Remove remove, int &status) {
    try {
        // The removers throw command_error for a failure and return false for an entry left alone,
        // so only the first changes the exit status. Other exceptions pass through.
        return remove(s, e);
    } catch (const command_error &error) {
        fprintf(stderr, "varnostil: %s\n", error.what());
        status = exit_error;
        return false;
    }
}

} // namespace

int show_status(const command_options &options) {
    std::string home = resolve_home(options.home);
    start_core(home);
    int status = exit_intact;
    home_survey s = survey_home(home);
    size_t live_intents = 0, dead_temporaries = 0;
    for (const auto &i : s.intents)
        live_intents += i.live_writer ? 1 : 0;
    for (const auto &t : s.temporaries)
        dead_temporaries += t.writer_alive ? 0 : 1;
    // Metrics replace the whole report: the directories are not walked, even where some were
    // given.
    if (!options.metrics.empty()) return write_event_metrics(home, options);
    std::optional<unowned_report> unowned;
    // With removing false the check for moves is skipped. Walk errors can still turn the status
    // into an error, yet the report is printed in full.
    if (!options.paths.empty()) unowned = find_unowned(s, options, false, status);

    if (options.json) {
        nlohmann::json j;
        j["home"] = home;
        j["exists"] = s.exists;
        j["meta_files"] = s.metas.size();
        j["meta_bytes"] = s.meta_bytes;
        nlohmann::json intents = nlohmann::json::array();
        for (const auto &i : s.intents)
            intents.push_back(
                {{"name", i.name}, {"entries", i.entries}, {"live_writer", i.live_writer}});
        j["intent_records"] = intents;
        nlohmann::json temporaries = nlohmann::json::array();
        for (const auto &t : s.temporaries)
            temporaries.push_back(
                {{"name", t.name}, {"pid", t.pid}, {"writer_alive", t.writer_alive}});
        j["temporary_files"] = temporaries;
        j["displaced_records"] = s.displaced;
        j["displaced_bytes"] = s.displaced_bytes;
        j["lock_file"] = s.lock;
        j["other_files"] = s.others;
        j["event_logs"] = s.event_logs;
        add_event_summary(j, home, options);
        // The key is left out where no directories were given, so an empty list means that a walk
        // was made and found none. The removable flag follows the same test as gc: every kind but
        // unproven.
        if (unowned) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto &u : unowned->metas)
                list.push_back({{"name", u.meta->name},
                                {"bytes", u.meta->bytes},
                                {"kind", orphan_name(u.kind)},
                                {"removable", u.kind != orphan_kind::unproven}});
            j["unowned_meta_files"] = list;
        }
        printf("%s\n", json_line(j).c_str());
        return status;
    }

    printf("metadata directory: %s%s\n", home.c_str(), s.exists ? "" : " (does not exist yet)");
    printf("meta files:         %zu (%s)\n", s.metas.size(),
           human_bytes(static_cast<double>(s.meta_bytes)).c_str());
    printf("intent logs:        %zu (%zu with a live writer)\n", s.intents.size(), live_intents);
    printf("temporary files:    %zu (%zu left by ended processes)\n", s.temporaries.size(),
           dead_temporaries);
    if (!s.displaced.empty())
        printf("displaced bytes:    %zu logs (%s): blocks that rebuilds replaced in files "
               "changed since their store, kept in case they were a change of yours\n",
               s.displaced.size(), human_bytes(static_cast<double>(s.displaced_bytes)).c_str());
    printf("lock file:          %s\n", s.lock ? "present" : "none");
    if (!s.others.empty()) printf("other files:        %zu\n", s.others.size());
    print_event_summary(home, options);
    if (unowned) {
        off_t bytes = 0;
        size_t orphans = 0;
        // The total covers all the unowned files, the orphan count only the proven ones. Three
        // files of 100 bytes with one unproven print as 3 files, 300 bytes and 2 orphans.
        for (const auto &u : unowned->metas) {
            bytes += u.meta->bytes;
            orphans += u.kind != orphan_kind::unproven ? 1 : 0;
        }
        printf("of no file under the directories given: %zu (%s), %zu of them orphans that gc "
               "removes\n",
               unowned->metas.size(), human_bytes(static_cast<double>(bytes)).c_str(), orphans);
        for (const auto &u : unowned->metas)
            printf("  %s  %s  %s\n", u.meta->name.c_str(),
                   human_bytes(static_cast<double>(u.meta->bytes)).c_str(), orphan_text(u.kind));
    }
    return status;
}

int collect_garbage(const command_options &options) {
    // Without a walk there is nothing to hold the meta files against, so gc refuses to start.
    if (options.paths.empty())
        throw command_error("gc: name the directories whose files the metadata directory keeps");
    std::string home = resolve_home(options.home);
    start_core(home);
    int status = exit_intact;
    home_survey s = survey_home(home);
    if (!s.exists) {
        printf("metadata directory %s does not exist: nothing to remove\n", home.c_str());
        return status;
    }
    unowned_report unowned = find_unowned(s, options, true, status);
    size_t metas = 0, temporaries = 0, kept = 0;
    off_t bytes = 0;
    for (const auto &u : unowned.metas) {
        // Not finding the owner is no proof that it is gone, so these are only counted. An orphan
        // whose removal failed or was put off is in neither count.
        if (u.kind == orphan_kind::unproven) {
            ++kept;
            continue;
        }
        // A dry run stops at the first operand: no lock is taken and nothing is unlinked, but the
        // counts and bytes grow as if it had been. They can therefore exceed those of a real run,
        // which leaves out files that the remover keeps.
        if (options.dry_run || removed(s, *u.meta, remove_orphan, status)) {
            ++metas;
            bytes += u.meta->bytes;
            if (!options.json && (options.verbose || options.dry_run))
                printf("%s %s (%s)\n", options.dry_run ? "would remove" : "removed",
                       u.meta->name.c_str(), orphan_text(u.kind));
        }
    }
    for (const auto &t : s.temporaries) {
        // This is the survey's answer; remove_temporary asks again under the lock, since a process
        // may have taken the id since.
        if (t.writer_alive) continue;
        if (options.dry_run || removed(s, t, remove_temporary, status)) {
            ++temporaries;
            if (!options.json && (options.verbose || options.dry_run))
                printf("%s %s (left by ended process %d)\n",
                       options.dry_run ? "would remove" : "removed", t.name.c_str(), t.pid);
        }
    }
    if (options.json) {
        // Under a dry run the removed_ keys hold what would have been removed, so a reader has to
        // look at dry_run as well.
        printf("%s\n", json_line(nlohmann::json{{"removed_meta_files", metas},
                                                {"removed_bytes", bytes},
                                                {"removed_temporary_files", temporaries},
                                                {"kept_unproven", kept},
                                                {"dry_run", options.dry_run}})
                           .c_str());
    } else {
        printf("%s %zu orphan meta files (%s) and %zu temporary files; kept %zu meta files whose "
               "file may live elsewhere\n",
               options.dry_run ? "would remove" : "removed", metas,
               human_bytes(static_cast<double>(bytes)).c_str(), temporaries, kept);
    }
    return status;
}

} // namespace varnostil::command
