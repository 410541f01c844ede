/*
 * Goes through a name one UTF-8 sequence at a time and decides how its bytes may be printed. The
 * test for whether to quote and the quoting itself use the same two checks, a sequence length of 0
 * and a control character, so they agree on which bytes need escaping. The JSON writer tests only
 * for valid UTF-8, since a JSON string can carry control characters escaped.
 */
#include "command/quoted_names.h"

#include <cstdio>

namespace varnostil::command {

namespace {

// The length of the UTF-8 sequence at name[i] (shortest form, no surrogates,
// at most U+10FFFF), or 0 when the bytes there are not one.
size_t utf8_length(const std::string &name, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(name[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n;
    unsigned min;
    unsigned code;
    if ((c & 0xe0) == 0xc0) {
        n = 2, min = 0x80, code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3, min = 0x800, code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4, min = 0x10000, code = c & 0x07;
    } else {
        return 0;
    }
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the name
    // gives 0 and nothing past the end is looked at.
    if (i + n > name.size()) return 0;
    // Each continuation byte adds six bits: e2 82 ac starts as 0x2, becomes 0x82, then 0x20ac.
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3f);
    }
    // min refuses overlong forms: c0 af decodes to 0x2f, below 0x80, and so is not taken for a
    // slash.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return n;
}

bool valid_utf8(const std::string &name) {
    for (size_t i = 0; i < name.size();) {
        size_t n = utf8_length(name, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// A control character of C0, DEL, or of C1 (U+0080 to U+009F, which a
// terminal may take for an escape).
bool control_at(const std::string &name, size_t i, size_t n) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (n == 1) return c < 0x20 || c == 0x7f;
    return n == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0;
}

std::string escaped(unsigned char c) {
    switch (c) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\v':
        return "\\v";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default: {
        char octal[8];
        // Three digits are always written, so a digit that follows in the name cannot be read as
        // part of the escape: 0x1b gives \033.
        snprintf(octal, sizeof octal, "\\%03o", c);
        return octal;
    }
    }
}

} // namespace

bool needs_quoting(const std::string &name) {
    for (size_t i = 0; i < name.size();) {
        size_t n = utf8_length(name, i);
        if (n == 0 || control_at(name, i, n)) return true;
        i += n;
    }
    return false;
}

std::string shown_name(const std::string &name) {
    if (!needs_quoting(name)) return name;
    std::string out;
    bool quoted = false; // inside '...'
    // A newline between a and b gives 'a'$'\n''b': the open quote is closed before the escape, and
    // a new one opened for the next printable run. An invalid byte is escaped alone and decoding
    // resumes at the very next byte.
    for (size_t i = 0; i < name.size();) {
        size_t n = utf8_length(name, i);
        if (n == 0 || control_at(name, i, n)) {
            if (quoted) out += '\'';
            quoted = false;
            out += "$'";
            for (size_t k = 0; k < (n == 0 ? 1 : n); ++k)
                out += escaped(static_cast<unsigned char>(name[i + k]));
            out += '\'';
            i += n == 0 ? 1 : n;
            continue;
        }
        if (!quoted) out += '\'';
        quoted = true;
        if (name[i] == '\'')
            out += "'\\''";
        else
            out.append(name, i, n);
        i += n;
    }
    if (quoted) out += '\'';
    return out;
}

void put_name(nlohmann::json &j, const std::string &key, const std::string &name) {
    // The string is stored even when it is not UTF-8, and the JSON library's dump() throws on such
    // a string unless it is given an error handler that replaces or ignores bad bytes.
    j[key] = name;
    if (valid_utf8(name)) return;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : name) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    j[key + "_bytes"] = hex;
}

} // namespace varnostil::command
