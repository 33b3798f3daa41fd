// Escaping for the terminal: one pass, no byte looked at twice.

#include "terminal.h"

namespace cim {

namespace {

void hexEscape(std::string &out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

// The length of the valid UTF-8 sequence at `p` (at most `left` bytes), or
// 0: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8Length(const unsigned char *p, size_t left) {
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    unsigned char c = p[0];
    if (c >= 0xc2 && c <= 0xdf)
        return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        unsigned char lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        unsigned char lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

} // namespace

void appendShown(std::string &out, const char *data, size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    size_t i = 0;
    while (i < len) {
        unsigned char c = p[i];
        if ((c >= 0x20 && c < 0x7f) || c == '\t') {
            size_t start = i;
            while (i < len && ((p[i] >= 0x20 && p[i] < 0x7f) || p[i] == '\t'))
                ++i;
            out.append(data + start, i - start);
            continue;
        }
        if (c >= 0x80) {
            size_t n = utf8Length(p + i, len - i);
            // U+0080 to U+009F are the C1 controls, CSI and OSC among them.
            bool c1 = n == 2 && c == 0xc2 && p[i + 1] < 0xa0;
            if (n > 0 && !c1) {
                out.append(data + i, n);
                i += n;
                continue;
            }
            if (c1) {
                hexEscape(out, p[i]);
                hexEscape(out, p[i + 1]);
                i += 2;
                continue;
            }
        }
        if (c == '\r')
            out += "\\r";
        else if (c == 0x1b)
            out += "\\e";
        else
            hexEscape(out, c);
        ++i;
    }
}

} // namespace cim
