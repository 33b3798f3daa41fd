// The pattern dialect of the filter tables: a backtracking matcher whose
// failures are memoised per (atom, position), so that every such state is
// tried once and a match costs at most atoms x length x length steps (no
// exponential blow-up) and allocates nothing.

#include "pattern.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"

namespace {

enum class AtomKind { Set, GroupOpen, GroupClose };

struct Atom {
    AtomKind kind = AtomKind::Set;
    uint64_t set[4] = {0, 0, 0, 0}; // the bytes this atom accepts
    int min = 1;
    int max = 1;          // INT_MAX for no limit
    bool capture = false; // on GroupOpen/GroupClose of the "$0" group
};

bool inSet(const Atom &a, unsigned char c) {
    return (a.set[c >> 6] >> (c & 63)) & 1;
}
void addToSet(Atom &a, unsigned char c) {
    a.set[c >> 6] |= uint64_t{1} << (c & 63);
}

} // namespace

struct Pattern {
    std::vector<Atom> atoms;
    bool anchoredStart = false;
    bool anchoredEnd = false;
    std::string prefix;      // literal text every match starts with
    std::string required;    // literal text after the prefix that every match holds
    bool single = true;      // every atom is one character from a set
    bool greedyOnly = false; // no repeat ever gains by giving back (see compile)
    // Scratch for one match: bit (atom * (len + 1) + pos) set once that
    // state is known to fail.
    std::vector<uint64_t> failed;
    const char *subject = nullptr;
    size_t length = 0;
    const char *captureStart = nullptr;
    const char *captureEnd = nullptr;
};

namespace {

bool parseSet(const char *&p, Atom &a) {
    // p is after "["
    bool negate = false;
    if (*p == '^') {
        negate = true;
        ++p;
    }
    bool first = true;
    while (*p != '\0' && (*p != ']' || first)) {
        unsigned char lo = static_cast<unsigned char>(*p);
        if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
            unsigned char hi = static_cast<unsigned char>(p[2]);
            if (hi < lo)
                return false;
            for (unsigned c = lo; c <= hi; ++c)
                addToSet(a, static_cast<unsigned char>(c));
            p += 3;
        } else {
            addToSet(a, lo);
            ++p;
        }
        first = false;
    }
    if (*p != ']')
        return false;
    ++p;
    if (negate)
        for (auto &w : a.set)
            w = ~w;
    return true;
}

bool parseNumber(const char *&p, int &n) {
    if (*p < '0' || *p > '9')
        return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > 255)
            return false;
    }
    n = static_cast<int>(v);
    return true;
}

bool parseRepeat(const char *&p, Atom &a) {
    if (*p == '*') {
        a.min = 0, a.max = INT_MAX, ++p;
    } else if (*p == '+') {
        a.min = 1, a.max = INT_MAX, ++p;
    } else if (*p == '{') {
        ++p;
        if (!parseNumber(p, a.min))
            return false;
        a.max = a.min;
        if (*p == ',') {
            ++p;
            a.max = INT_MAX;
            if (*p != '}' && (!parseNumber(p, a.max) || a.max < a.min))
                return false;
        }
        if (*p++ != '}')
            return false;
    }
    return true;
}

bool compile(const char *p, Pattern &pat) {
    if (*p == '^') {
        pat.anchoredStart = true;
        ++p;
    }
    std::vector<size_t> open; // indexes of unclosed GroupOpen atoms
    bool haveCapture = false;
    while (*p != '\0') {
        if (*p == '$' && p[1] == '\0') {
            pat.anchoredEnd = true;
            break;
        }
        Atom a;
        switch (*p) {
        case '(':
            a.kind = AtomKind::GroupOpen;
            open.push_back(pat.atoms.size());
            pat.atoms.push_back(a);
            ++p;
            continue;
        case ')': {
            if (open.empty())
                return false;
            size_t o = open.back();
            open.pop_back();
            ++p;
            a.kind = AtomKind::GroupClose;
            if (*p == '$' && p[1] >= '0' && p[1] <= '9') {
                if (p[1] == '0') {
                    if (haveCapture)
                        return false;
                    haveCapture = true;
                    a.capture = pat.atoms[o].capture = true;
                }
                p += 2;
            }
            if (*p == '*' || *p == '+' || *p == '{')
                return false; // repeated groups are not part of the dialect
            pat.atoms.push_back(a);
            continue;
        }
        case '.':
            for (auto &w : a.set)
                w = ~uint64_t{0};
            a.set[0] &= ~uint64_t{1}; // never the terminator
            ++p;
            break;
        case '[':
            ++p;
            if (!parseSet(p, a))
                return false;
            a.set[0] &= ~uint64_t{1};
            break;
        case '\\':
            if (p[1] == '\0')
                return false;
            addToSet(a, static_cast<unsigned char>(p[1]));
            p += 2;
            break;
        case '*':
        case '+':
        case '{':
            return false; // a repeat with nothing to repeat
        default:
            addToSet(a, static_cast<unsigned char>(*p));
            ++p;
            break;
        }
        if (!parseRepeat(p, a))
            return false;
        pat.atoms.push_back(a);
    }
    if (!open.empty())
        return false;
    for (const Atom &a : pat.atoms)
        if (a.kind != AtomKind::Set || a.min != 1 || a.max != 1)
            pat.single = false;
    // A literal prefix lets a match be rejected or located with one compare.
    for (const Atom &a : pat.atoms) {
        if (a.kind != AtomKind::Set || a.min != 1 || a.max != 1)
            break;
        int count = 0, only = 0;
        for (int c = 1; c < 256; ++c)
            if (inSet(a, static_cast<unsigned char>(c)))
                ++count, only = c;
        if (count != 1)
            break;
        pat.prefix += static_cast<char>(only);
    }
    // A repeat followed by a set it shares no byte with (groups between take
    // nothing) never gains by giving a byte back: the byte given back would
    // have to match that set. When every repeat with a choice is like that,
    // or last, the first walk the matcher tries, taking as many as allowed
    // everywhere, decides the match at each start.
    pat.greedyOnly = true;
    for (size_t i = 0; i < pat.atoms.size(); ++i) {
        const Atom &a = pat.atoms[i];
        if (a.kind != AtomKind::Set || a.min == a.max)
            continue;
        size_t next = i + 1;
        while (next < pat.atoms.size() && pat.atoms[next].kind != AtomKind::Set)
            ++next;
        if (next == pat.atoms.size())
            continue;
        const Atom &b = pat.atoms[next];
        bool disjoint = b.min > 0;
        for (int w = 0; w < 4; ++w)
            if ((a.set[w] & b.set[w]) != 0)
                disjoint = false;
        if (!disjoint)
            pat.greedyOnly = false;
    }
    // The longest run of single characters after the prefix (groups take no
    // room, so a run goes on through them): a subject without it cannot match.
    std::string run;
    for (size_t i = pat.prefix.size(); i <= pat.atoms.size(); ++i) {
        int only = -1;
        if (i < pat.atoms.size()) {
            const Atom &a = pat.atoms[i];
            if (a.kind != AtomKind::Set)
                continue;
            if (a.min == 1 && a.max == 1) {
                int count = 0;
                for (int c = 1; c < 256; ++c)
                    if (inSet(a, static_cast<unsigned char>(c)))
                        ++count, only = c;
                if (count != 1)
                    only = -1;
            }
        }
        if (only > 0) {
            run += static_cast<char>(only);
            continue;
        }
        if (run.size() > pat.required.size())
            pat.required = run;
        run.clear();
    }
    return true;
}

bool matchFrom(Pattern &pat, size_t ai, size_t pos, const char **end);

// How many characters from `pos` on the atom's set takes: as many as it
// allows, up to the end of the subject.
size_t runLength(const Pattern &pat, const Atom &a, size_t pos) {
    size_t count = 0;
    size_t limit = a.max == INT_MAX ? pat.length - pos : static_cast<size_t>(a.max);
    while (count < limit && pos + count < pat.length &&
           inSet(a, static_cast<unsigned char>(pat.subject[pos + count])))
        ++count;
    return count;
}

// The matcher's first walk from (ai, pos), without giving anything back; for a
// greedyOnly pattern its result is the matcher's.
bool matchGreedy(Pattern &pat, size_t ai, size_t pos, const char **end) {
    for (; ai < pat.atoms.size(); ++ai) {
        const Atom &a = pat.atoms[ai];
        if (a.kind == AtomKind::GroupOpen) {
            if (a.capture)
                pat.captureStart = pat.subject + pos;
            continue;
        }
        if (a.kind == AtomKind::GroupClose) {
            if (a.capture)
                pat.captureEnd = pat.subject + pos;
            continue;
        }
        size_t count = runLength(pat, a, pos);
        if (count < static_cast<size_t>(a.min))
            return false;
        pos += count;
    }
    if (pat.anchoredEnd && pos != pat.length)
        return false;
    *end = pat.subject + pos;
    return true;
}

bool matchAtom(Pattern &pat, size_t ai, size_t pos, const char **end) {
    size_t stride = pat.length + 1;
    size_t bit = ai * stride + pos;
    if ((pat.failed[bit >> 6] >> (bit & 63)) & 1)
        return false;
    if (matchFrom(pat, ai, pos, end))
        return true;
    pat.failed[bit >> 6] |= uint64_t{1} << (bit & 63);
    return false;
}

bool matchFrom(Pattern &pat, size_t ai, size_t pos, const char **end) {
    if (ai == pat.atoms.size()) {
        if (pat.anchoredEnd && pos != pat.length)
            return false;
        *end = pat.subject + pos;
        return true;
    }
    const Atom &a = pat.atoms[ai];
    if (a.kind == AtomKind::GroupOpen) {
        const char *saved = pat.captureStart;
        if (a.capture)
            pat.captureStart = pat.subject + pos;
        if (matchAtom(pat, ai + 1, pos, end))
            return true;
        pat.captureStart = saved;
        return false;
    }
    if (a.kind == AtomKind::GroupClose) {
        const char *saved = pat.captureEnd;
        if (a.capture)
            pat.captureEnd = pat.subject + pos;
        if (matchAtom(pat, ai + 1, pos, end))
            return true;
        pat.captureEnd = saved;
        return false;
    }
    // Greedy: take as many as allowed, then give back one at a time.
    size_t count = runLength(pat, a, pos);
    if (count < static_cast<size_t>(a.min))
        return false;
    for (size_t n = count + 1; n-- > static_cast<size_t>(a.min);)
        if (matchAtom(pat, ai + 1, pos + n, end))
            return true;
    return false;
}

void copyCapture(const Pattern &pat, char *capture) {
    if (capture != nullptr && pat.captureStart != nullptr && pat.captureEnd != nullptr) {
        size_t n = static_cast<size_t>(pat.captureEnd - pat.captureStart);
        memcpy(capture, pat.captureStart, n);
        capture[n] = '\0';
    }
}

// Tries the match at every start in turn, the first that matches winning.
// The prefix stands at `start` (compared or found); its atoms are single
// characters without a choice, so the walk begins after it.
template <bool (*match)(Pattern &, size_t, size_t, const char **)>
const char *scanStarts(Pattern &pat, std::string_view text, char *capture) {
    const std::string &prefix = pat.prefix;
    for (size_t start = 0; start <= text.size(); ++start) {
        if (!prefix.empty() && !pat.anchoredStart) {
            start = text.find(prefix, start);
            if (start == text.npos)
                break;
        }
        pat.captureStart = pat.captureEnd = nullptr;
        const char *end = nullptr;
        if (match(pat, prefix.size(), start + prefix.size(), &end)) {
            copyCapture(pat, capture);
            return end;
        }
        if (pat.anchoredStart)
            break;
    }
    return nullptr;
}

} // namespace

Pattern *regcmp(const char *pattern) {
    auto *pat = new Pattern;
    if (!compile(pattern, *pat)) {
        delete pat;
        return nullptr;
    }
    // Room for lines of the readers' 999 characters, so that filtering them
    // allocates nothing after compilation.
    pat->failed.resize(((pat->atoms.size() + 1) * LINE_BUFFER + 63) / 64);
    return pat;
}

void patternFree(Pattern *compiled) {
    delete compiled;
}

PatternShape patternShape(const Pattern *pat) {
    PatternShape shape{};
    unsigned long long *bytes = shape.firstBytes;
    auto all = [&] {
        for (int w = 0; w < 4; ++w)
            bytes[w] = ~0ULL;
    };
    if (!pat->anchoredStart) {
        all();
        shape.firstByteDecides = pat->atoms.empty() && !pat->anchoredEnd; // the empty pattern
        return shape;
    }
    if (pat->single && !pat->anchoredEnd && pat->prefix.size() == pat->atoms.size()) {
        shape.literal = pat->prefix.c_str();
        shape.literalLength = pat->prefix.size();
    }
    // A pattern of one set and nothing else matches exactly the subjects
    // that start with a byte of it.
    if (pat->atoms.size() == 1 && pat->single && !pat->anchoredEnd) {
        for (int w = 0; w < 4; ++w)
            bytes[w] = pat->atoms[0].set[w];
        shape.firstByteDecides = true;
        return shape;
    }
    // The first byte is taken by the first set that takes any; sets that may
    // take none can be passed over, groups take nothing.
    for (const Atom &a : pat->atoms) {
        if (a.kind != AtomKind::Set)
            continue;
        for (int w = 0; w < 4; ++w)
            bytes[w] |= a.set[w];
        if (a.min > 0)
            return shape;
    }
    // Every atom may take nothing: an empty match at the start, which leaves
    // the first byte free unless the end must follow.
    if (pat->anchoredEnd)
        bytes[0] |= 1;
    else
        all();
    shape.firstByteDecides = pat->atoms.empty(); // "^$" or "^"
    return shape;
}

const char *regex(Pattern *pat, const char *subject, char *capture) {
    // Most filter patterns are anchored runs of single characters, and most
    // lines fail them in their first bytes: decide those without the
    // subject's length or the matcher. No set holds the terminator, so the
    // walk stops at the end of the subject.
    if (pat->anchoredStart && pat->single) {
        if (pat->prefix.size() == pat->atoms.size()) { // literal text only
            size_t n = pat->prefix.size();
            if (strncmp(subject, pat->prefix.c_str(), n) != 0)
                return nullptr;
            return pat->anchoredEnd && subject[n] != '\0' ? nullptr : subject + n;
        }
        const char *p = subject;
        for (const Atom &a : pat->atoms)
            if (!inSet(a, static_cast<unsigned char>(*p++)))
                return nullptr;
        return pat->anchoredEnd && *p != '\0' ? nullptr : p;
    }
    const std::string &prefix = pat->prefix;
    if (pat->anchoredStart && strncmp(subject, prefix.c_str(), prefix.size()) != 0)
        return nullptr;
    size_t length = strlen(subject);
    std::string_view text(subject, length);
    if (!prefix.empty() && !pat->anchoredStart && text.find(prefix) == text.npos)
        return nullptr;
    if (!pat->required.empty() && text.find(pat->required, prefix.size()) == text.npos)
        return nullptr;

    pat->subject = subject;
    pat->length = length;
    if (pat->greedyOnly)
        return scanStarts<matchGreedy>(*pat, text, capture);

    size_t bits = (pat->atoms.size() + 1) * (length + 1);
    size_t words = (bits + 63) / 64;
    if (pat->failed.size() < words)
        pat->failed.resize(words); // grows to the longest subject seen, once
    std::fill(pat->failed.begin(), pat->failed.begin() + static_cast<long>(words), 0);
    return scanStarts<matchAtom>(*pat, text, capture);
}
