/// Grouped output's store: each target's lines, kept until the fleet ends,
/// then compared so that identical results print once. A target's records
/// (the stream's digit, the line, a newline) are in memory until all targets'
/// records outgrow `GROUPED_MEMORY`; then everything held goes to one file
/// per target in the private directory (0600), and later records follow in
/// memory. Each target keeps at most `limit` bytes of lines; the rest is
/// counted and dropped. A record is hashed as it is kept, so grouping
/// compares records only between candidates of the same hash, result and
/// size, piece by piece, never whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framing.h"

namespace cim {

/// Grouped output holds at most this much of all targets' lines in memory;
/// beyond it they go to files in the private directory (mode 0600).
inline constexpr size_t GROUPED_MEMORY = 16 * 1024 * 1024;

class GroupedStore {
  public:
    GroupedStore(size_t targets, std::string dir, size_t limit);
    /// Keeps a line of `stream` (0: standard output, 1: error) of a target.
    void keep(size_t target, int stream, const char *data, size_t len);
    /// Bytes of the target's lines beyond the limit, newlines included.
    uint64_t cut(size_t target) const { return kept_[target].cut; }
    /// Nothing kept and nothing cut.
    bool empty(size_t target) const { return kept_[target].size == 0 && kept_[target].cut == 0; }
    /// The targets in groups of the same key and the same records, each
    /// group in the order of its members, the groups in the order of their
    /// first members. `keys` has one entry per target (its result).
    std::vector<std::vector<size_t>> groups(const std::vector<std::string> &keys) const;
    /// Hands each kept line of a target to `line(stream, data, len)`.
    template <class Line> void lines(size_t target, Line &&line) const {
        Reader reader{target};
        std::string chunk, carry;
        while (read(reader, chunk)) {
            carry += chunk;
            size_t start = 0, nl;
            while ((nl = carry.find('\n', start)) != std::string::npos) {
                line(carry[start] == '1' ? 0 : 1, carry.data() + start + 1, nl - start - 1);
                start = nl + 1;
            }
            carry.erase(0, start);
        }
    }
    /// Removes the files of the targets that needed one.
    void removeFiles() const;

  private:
    struct Kept {
        std::string memory;
        bool spilled = false;
        uint64_t hash = 1469598103934665603ull; // FNV-1a of all records
        uint64_t size = 0;
        uint64_t lineBytes = 0; // of the lines kept, newlines included, against the limit
        uint64_t cut = 0;       // bytes of the lines beyond the limit, not kept
    };
    // Where a reading of one target's records stands: the file's, then
    // memory's.
    struct Reader {
        size_t target;
        size_t fileOffset = 0; // -1: the file is done
        size_t memoryOffset = 0;
    };
    std::vector<Kept> kept_;
    std::string dir_;
    size_t limit_;
    size_t inMemory_ = 0;

    std::string path(size_t target) const { return dir_ + "/" + std::to_string(target) + ".kept"; }
    bool read(Reader &reader, std::string &chunk) const;
    bool same(size_t a, size_t b) const;
};

} // namespace cim
