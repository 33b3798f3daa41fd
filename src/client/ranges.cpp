// Host ranges: parsed once into pieces (fixed text, lists of numbers), the
// product counted before anything is built, then the names built like an
// odometer, so that the cost is linear in what is produced.

#include "ranges.h"

#include <algorithm>
#include <cstdio>

#include "util.h"

namespace cim {

namespace {

// Numbers up to nine digits: a bound never overflows, and no range of them
// is beyond what RANGE_LIMIT stops long before.
constexpr size_t MAX_DIGITS = 9;

struct Span {
    unsigned long low, high;
    int width; // 0: as the number is
};

struct Piece {
    std::string text;        // fixed text before the bracket
    std::vector<Span> spans; // empty for the tail after the last bracket
    size_t count = 1;        // names of this bracket
};

// The name shown with its control characters escaped: it may come from a
// machine list that another user wrote.
std::string message(const char *fmt, const std::string &name) {
    return formatEscaped(fmt, name.c_str());
}

bool number(const std::string &text, unsigned long &value, int &width) {
    if (text.empty() || text.size() > MAX_DIGITS)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    width = text.size() > 1 && text[0] == '0' ? static_cast<int>(text.size()) : 0;
    return true;
}

enum class Fault { None, Unclosed, NotList, Reversed };

// One bracket's list, "1,3,5-7".
Fault parseList(const std::string &list, Piece &piece) {
    size_t at = 0;
    piece.count = 0;
    while (true) {
        size_t comma = list.find(',', at);
        std::string item =
            list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = item.find('-');
        Span span{};
        int lowWidth = 0, highWidth = 0;
        if (dash == std::string::npos) {
            if (!number(item, span.low, lowWidth))
                return Fault::NotList;
            span.high = span.low;
        } else if (!number(item.substr(0, dash), span.low, lowWidth) ||
                   !number(item.substr(dash + 1), span.high, highWidth)) {
            return Fault::NotList;
        }
        if (span.high < span.low)
            return Fault::Reversed;
        span.width = std::max(lowWidth, highWidth);
        piece.spans.push_back(span);
        // Saturates: RANGE_LIMIT is checked on the product.
        size_t n = span.high - span.low + 1;
        piece.count = piece.count + n > RANGE_LIMIT ? RANGE_LIMIT + 1 : piece.count + n;
        if (comma == std::string::npos)
            return Fault::None;
        at = comma + 1;
    }
}

void append(std::string &name, unsigned long value, int width) {
    char buf[32];
    snprintf(buf, sizeof buf, "%0*lu", width, value);
    name += buf;
}

} // namespace

bool hasRange(const std::string &name) {
    return name.find_first_of("[]") != std::string::npos;
}

bool expandRange(const std::string &name, std::vector<std::string> &out, std::string &error) {
    std::vector<Piece> pieces;
    size_t at = 0, total = 1;
    while (true) {
        size_t open = name.find_first_of("[]", at);
        if (open == std::string::npos) {
            pieces.push_back(Piece{name.substr(at), {}, 1});
            break;
        }
        size_t close = name.find_first_of("[]", open + 1);
        if (name[open] != '[' || close == std::string::npos || name[close] != ']') {
            error = message(_("%s: the brackets of the system name do not pair up"), name);
            return false;
        }
        Piece piece;
        piece.text = name.substr(at, open - at);
        switch (parseList(name.substr(open + 1, close - open - 1), piece)) {
        case Fault::None:
            break;
        case Fault::Reversed:
            error = message(_("%s: a range of the system name has its bounds reversed"), name);
            return false;
        default:
            error = message(_("%s: a bracket of the system name holds no list of numbers"), name);
            return false;
        }
        total = total * piece.count > RANGE_LIMIT ? RANGE_LIMIT + 1 : total * piece.count;
        if (total > RANGE_LIMIT) {
            error = message(_("%s: the system name stands for more than 100000 systems"), name);
            return false;
        }
        pieces.push_back(std::move(piece));
        at = close + 1;
    }

    // The odometer: one position per bracket (span, value), the last fastest.
    struct Position {
        size_t span = 0;
        unsigned long value = 0;
    };
    const size_t brackets = pieces.size() - 1;
    std::vector<Position> pos(brackets);
    for (size_t b = 0; b < brackets; ++b)
        pos[b].value = pieces[b].spans[0].low;
    out.reserve(out.size() + total);
    for (size_t made = 0; made < total; ++made) {
        std::string n;
        for (size_t b = 0; b < brackets; ++b) {
            n += pieces[b].text;
            append(n, pos[b].value, pieces[b].spans[pos[b].span].width);
        }
        n += pieces[brackets].text;
        out.push_back(std::move(n));
        for (size_t b = brackets; b-- > 0;) {
            const std::vector<Span> &spans = pieces[b].spans;
            if (pos[b].value < spans[pos[b].span].high) {
                ++pos[b].value;
                break;
            }
            if (pos[b].span + 1 < spans.size()) {
                pos[b].value = spans[++pos[b].span].low;
                break;
            }
            pos[b] = Position{0, spans[0].low};
        }
    }
    return true;
}

} // namespace cim
