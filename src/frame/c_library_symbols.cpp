/*
 * Looks up a function in the C library's mapped symbol table, doing by hand what the loader does
 * with its hash tables. The first call finds the library among the loaded objects and keeps
 * pointers to its tables; later calls reuse them. A search through the GNU hash table, or the
 * older SysV one if there is no other, offers every symbol in the name's bucket to candidates,
 * which settles on one version. Each doubt ends in nullptr, so the caller can turn to the loader.
 */
#include "frame/c_library_symbols.h"

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <link.h>

namespace varnostil {

namespace {

// The tables of the C library's dynamic section, found once.
struct symbol_tables {
    uintptr_t base = 0;
    const ElfW(Sym) *symbols = nullptr;
    const char *strings = nullptr;
    const uint32_t *gnu_hash = nullptr;
    const uint32_t *sysv_hash = nullptr;
    const ElfW(Versym) *versions = nullptr;
};

int symbol_type(unsigned char info) {
    // The low four bits hold the type, the high four the binding.
    return info & 0xf;
}

bool is_c_library(const char *name) {
    if (name == nullptr) return false;
    const char *last = strrchr(name, '/');
    return strcmp(last != nullptr ? last + 1 : name, "libc.so.6") == 0;
}

// The loader rewrites the addresses of a dynamic section to run-time ones on
// most machines and leaves them relative to the image on others.
template <typename T> const T *at(uintptr_t base, ElfW(Addr) value) {
    // An address below the image's base cannot lie in it, so it must be an offset. With base
    // 0x7f0000000000, 0x3c0 becomes 0x7f00000003c0, while that full address is left as it is.
    return reinterpret_cast<const T *>(value < base ? value + base : value);
}

int read_tables(struct dl_phdr_info *info, size_t, void *out) {
    // Zero lets dl_iterate_phdr go on to the next object; the 1 at the end stops it at the C
    // library.
    if (!is_c_library(info->dlpi_name)) return 0;
    auto *tables = static_cast<symbol_tables *>(out);
    uintptr_t base = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        auto *entry = reinterpret_cast<const ElfW(Dyn) *>(base + info->dlpi_phdr[i].p_vaddr);
        for (; entry->d_tag != DT_NULL; ++entry) {
            ElfW(Addr) value = entry->d_un.d_ptr;
            switch (entry->d_tag) {
            case DT_SYMTAB: tables->symbols = at<ElfW(Sym)>(base, value); break;
            case DT_STRTAB: tables->strings = at<char>(base, value); break;
            case DT_GNU_HASH: tables->gnu_hash = at<uint32_t>(base, value); break;
            case DT_HASH: tables->sysv_hash = at<uint32_t>(base, value); break;
            case DT_VERSYM: tables->versions = at<ElfW(Versym)>(base, value); break;
            default: break;
            }
        }
        tables->base = base;
    }
    return 1;
}

const symbol_tables &tables() {
    // Filled at the first look-up; the start-up makes every look-up before
    // any thread of the host can race it, and the tables never change.
    static symbol_tables found;
    static bool done = false;
    if (!done) {
        dl_iterate_phdr(read_tables, &found);
        // Set even if no library was found, so a failed search is not repeated.
        done = true;
    }
    return found;
}

uint32_t gnu_hash_of(const char *name) {
    uint32_t h = 5381;
    for (auto *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p)
        h = h * 33 + *p;
    return h;
}

uint32_t sysv_hash_of(const char *name) {
    uint32_t h = 0;
    for (auto *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
        h = (h << 4) + *p;
        uint32_t g = h & 0xf0000000u;
        // The top four bits are folded back in and then cleared, so the hash stays below 2^28.
        // "ab" gives 97 * 16 + 98 = 1650.
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// The choice among the symbols of one name: the default version wins; a
// hidden (older) version only when it is the only one, as the loader takes it.
struct candidates {
    const symbol_tables &t;
    const char *name;
    const ElfW(Sym) *best = nullptr;
    const ElfW(Sym) *hidden = nullptr;
    int hidden_count = 0;
    bool indirect = false;

    void consider(uint32_t index) {
        const ElfW(Sym) &s = t.symbols[index];
        if (s.st_shndx == SHN_UNDEF || strcmp(t.strings + s.st_name, name) != 0) return;
        int type = symbol_type(s.st_info);
        // Indirect functions are let in so that one can win as the default version and make
        // result() give nullptr, rather than an older hidden version being taken in its place.
        if (type != STT_FUNC && type != STT_GNU_IFUNC) return;
        // The top bit of a version entry marks it hidden.
        if (t.versions != nullptr && (t.versions[index] & 0x8000) != 0) {
            ++hidden_count;
            hidden = &s;
            return;
        }
        if (best == nullptr) best = &s;
    }

    void *result() {
        const ElfW(Sym) *s = best != nullptr ? best : hidden_count == 1 ? hidden : nullptr;
        // An indirect function's value is the address of its resolver, not of the function itself.
        if (s == nullptr || symbol_type(s->st_info) == STT_GNU_IFUNC) return nullptr;
        return reinterpret_cast<void *>(t.base + s->st_value);
    }
};

void search_gnu(const symbol_tables &t, candidates &c) {
    const uint32_t *h = t.gnu_hash;
    uint32_t buckets = h[0], first = h[1], bloom_words = h[2];
    if (buckets == 0) return;
    // The buckets follow four header words and the Bloom filter, whose words are as wide as an
    // address. The filter only speeds up misses, so it is skipped.
    auto *bucket = reinterpret_cast<const uint32_t *>(
        reinterpret_cast<const ElfW(Addr) *>(h + 4) + bloom_words);
    const uint32_t *chain = bucket + buckets;
    uint32_t hash = gnu_hash_of(c.name);
    uint32_t index = bucket[hash % buckets];
    // An empty bucket holds 0, and symbols below first are not in the table, so chain[index -
    // first] would be out of range.
    if (index < first) return;
    for (;; ++index) {
        uint32_t entry = chain[index - first];
        // The lowest bit of a chain entry marks the chain's end and is no part of the hash, so it
        // is set on both sides: 177670 matches a stored 177670 or 177671. The search goes on after
        // a match, since other versions of the name may follow.
        if ((entry | 1) == (hash | 1)) c.consider(index);
        if ((entry & 1) != 0) break;
    }
}

void search_sysv(const symbol_tables &t, candidates &c) {
    const uint32_t *h = t.sysv_hash;
    uint32_t buckets = h[0], count = h[1];
    if (buckets == 0) return;
    const uint32_t *chain = h + 2 + buckets;
    // Index 0 ends a chain, and count, the number of chain entries, bounds the index.
    for (uint32_t index = h[2 + sysv_hash_of(c.name) % buckets]; index != 0 && index < count;
         index = chain[index])
        c.consider(index);
}

} // namespace

void *c_library_symbol(const char *name) {
    const symbol_tables &t = tables();
    if (t.symbols == nullptr || t.strings == nullptr) return nullptr;
    candidates c{t, name};
    if (t.gnu_hash != nullptr)
        search_gnu(t, c);
    else if (t.sysv_hash != nullptr)
        search_sysv(t, c);
    return c.result();
}

} // namespace varnostil
