/// A stream's bytes as lines: complete lines are handed on as they arrive,
/// only the unfinished tail is held, and a line longer than `LINE_PIECE`
/// bytes is handed on in pieces of that size. Nothing here writes; the
/// caller says what a line becomes (a prefixed line, a kept record).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace cim {

inline constexpr size_t LINE_PIECE = 64 * 1024;

class LineFramer {
  public:
    /// Hands each line of `data` (without its newline) to `line(data, len)`.
    template <class Line> void feed(const char *data, size_t len, Line &&line) {
        while (len > 0) {
            const char *nl = static_cast<const char *>(memchr(data, '\n', len));
            size_t take = nl != nullptr ? static_cast<size_t>(nl - data) : len;
            size_t room = LINE_PIECE - partial_.size();
            if (take > room) {
                partial_.append(data, room);
                pass(line);
                data += room;
                len -= room;
                continue;
            }
            if (nl == nullptr) {
                partial_.append(data, len);
                return;
            }
            partial_.append(data, take);
            pass(line);
            data += take + 1;
            len -= take + 1;
        }
    }
    /// The stream ended: what is held is a line of its own.
    template <class Line> void finish(Line &&line) {
        if (!partial_.empty())
            pass(line);
    }

  private:
    std::string partial_;
    template <class Line> void pass(Line &line) {
        line(partial_.data(), partial_.size());
        partial_.clear();
    }
};

} // namespace cim
