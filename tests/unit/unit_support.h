// Shared pieces of the unit tests: the real-call table pointed at the C
// library, a scratch directory with a metadata directory inside it, and
// records made for files in it the way the open path makes them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "blocks/block_io.h"
#include "whole_file/file_check.h"
#include "blocks/md5.h"
#include "home/meta_file.h"
#include "home/meta_lock.h"
#include "home/meta_trust.h"
#include "frame/open_file.h"
#include "frame/real_calls_direct.h"

namespace unit {

using bytes = std::vector<unsigned char>;
constexpr size_t page = varnostil::block_size;

// Points the real-call table at the C library, as start-up does.
inline void use_real_calls() {
    varnostil::use_libc_calls_directly();
}

// Stores the record's meta file under the exclusive meta lock, as the library
// does.
inline void store_locked(varnostil::open_file *record) {
    varnostil::meta_lock lock(record->uid, record->inode, true);
    varnostil::block_io io(record, record->fd);
    (void)varnostil::store_meta(record, lock, io, varnostil::store_kind::as_written);
}

inline bytes random_bytes(size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes data(length);
    for (auto &byte : data)
        byte = static_cast<unsigned char>(rng());
    return data;
}

// A 16-byte digest as 32 lower-case hexadecimal digits.
inline std::string hex_digest(const unsigned char *digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

inline bytes xor_of(const bytes &a, const bytes &b) {
    bytes out(a);
    for (size_t i = 0; i < out.size() && i < b.size(); ++i)
        out[i] ^= b[i];
    return out;
}

// Block b of data (bytes b * 4096 up to 4096 more, fewer at the end).
inline bytes block_of(const bytes &data, size_t b) {
    size_t from = b * page;
    size_t to = std::min(data.size(), from + page);
    return from >= to ? bytes() : bytes(data.begin() + from, data.begin() + to);
}

// The record's table as the meta file stores it: its blocks slots, those it
// does not hold in memory zero.
inline bytes table_of(const varnostil::open_file *record) {
    bytes table(static_cast<size_t>(record->blocks()) * 16, 0);
    int64_t held = std::min(record->capacity(), record->blocks());
    if (held > 0) std::copy(record->slot(0), record->slot(0) + held * 16, table.begin());
    return table;
}

// What a record must hold for a file of content: its size, the XOR of its
// whole blocks, each block's MD5 (the trailing partial block over its own
// bytes), and zero in every slot in use past the last block (those the
// table does not hold in memory are zero). Computed here independently of
// the library.
inline ::testing::AssertionResult describes(const varnostil::open_file *record,
                                            const bytes &content) {
    if (record->size() != static_cast<off_t>(content.size()))
        return ::testing::AssertionFailure()
               << "size " << record->size() << ", content " << content.size();
    bytes parity(page, 0);
    for (size_t b = 0; (b + 1) * page <= content.size(); ++b)
        parity = xor_of(parity, block_of(content, b));
    if (!std::equal(parity.begin(), parity.end(), record->parity))
        return ::testing::AssertionFailure() << "parity differs";
    int64_t blocks = static_cast<int64_t>((content.size() + page - 1) / page);
    if (record->blocks() < blocks || !record->holds(blocks))
        return ::testing::AssertionFailure() << "slots in use " << record->blocks() << ", held "
                                             << record->capacity();
    static const unsigned char zero[16] = {};
    for (int64_t b = 0; b < record->blocks(); ++b) {
        unsigned char want[16] = {};
        if (b < blocks) {
            bytes block = block_of(content, static_cast<size_t>(b));
            varnostil::get_md5(want, block.data(), block.size());
        }
        if (memcmp(want, b < record->capacity() ? record->slot(b) : zero, 16) != 0)
            return ::testing::AssertionFailure() << "slot " << b << " differs";
    }
    return ::testing::AssertionSuccess();
}

inline void remove_tree(const std::string &path) {
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// A scratch directory with a metadata directory "meta" inside it, which the
// library's home_dir names for the test. Records left over are released.
class scratch_test : public ::testing::Test {
  protected:
    void SetUp() override {
        use_real_calls();
        const char *tmp = std::getenv("TMPDIR");
        std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        std::string pattern = base + "/varnostil_unit_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        meta_dir_ = dir_ + "/meta";
        ASSERT_EQ(mkdir(meta_dir_.c_str(), 0700), 0);
        varnostil::home_dir = meta_dir_.c_str();
        varnostil::forget_home_reach();
    }

    void TearDown() override {
        while (varnostil::open_file_head != nullptr)
            varnostil::del_open_file(varnostil::open_file_head);
        for (int fd : fds_)
            ::close(fd);
        remove_tree(dir_);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    void write_file(const std::string &name, const bytes &data) {
        int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }

    bytes read_file(const std::string &name) const { return read_path(path(name)); }

    static bytes read_path(const std::string &p) {
        bytes data;
        int fd = ::open(p.c_str(), O_RDONLY);
        if (fd < 0) return data;
        unsigned char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            data.insert(data.end(), buffer, buffer + n);
        ::close(fd);
        return data;
    }

    // Overwrites bytes of the file behind the library's back.
    void overwrite(const std::string &name, off_t offset, const bytes &data) {
        int fd = ::open(path(name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset),
                  static_cast<ssize_t>(data.size()));
        ::close(fd);
    }

    // Opens name and gives it a record as the open path does: fstat values,
    // meta path, and a zero-filled table of the slot count (all of it in
    // memory; the open path holds only the file's blocks: start_table).
    varnostil::open_file *open_record(const std::string &name, int flags = O_RDWR) {
        int fd = ::open(path(name).c_str(), flags);
        EXPECT_GE(fd, 0) << name;
        if (fd < 0) return nullptr;
        fds_.push_back(fd);
        varnostil::open_file *record = varnostil::new_open_file(path(name).c_str());
        varnostil::update_open_file(record, fd);
        varnostil::resize_open_file(record, record->blocks());
        return record;
    }

    // Writes content as name and gives it a record whose metadata is
    // generated from it, as the check at open does for a file without a
    // meta file (nothing is stored).
    varnostil::open_file *generated(const std::string &name, const bytes &content) {
        write_file(name, content);
        varnostil::open_file *record = open_record(name);
        if (record == nullptr) return nullptr;
        varnostil::block_io io(record, record->fd);
        EXPECT_TRUE(varnostil::generate_metadata(record, io));
        return record;
    }

    std::string meta_of(const varnostil::open_file *record) const {
        return std::string(record->meta_path);
    }

    std::string dir_;
    std::string meta_dir_;
    std::vector<int> fds_;
};

} // namespace unit
