// Grouped output's store: bounded in memory and per target.

#include "grouped.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "request.h"
#include "util.h"

namespace cim {

GroupedStore::GroupedStore(size_t targets, std::string dir, size_t limit)
    : kept_(targets), dir_(std::move(dir)), limit_(limit) {}

void GroupedStore::keep(size_t target, int stream, const char *data, size_t len) {
    Kept &k = kept_[target];
    // Bounded per target: what a target writes beyond the limit is counted
    // and dropped, never stored in memory or in the private directory.
    if (k.cut > 0 || k.lineBytes + len + 1 > limit_) {
        k.cut += len + 1;
        return;
    }
    k.lineBytes += len + 1;
    size_t before = k.memory.size();
    k.memory += stream == 0 ? '1' : '2';
    k.memory.append(data, len);
    k.memory += '\n';
    for (size_t i = before; i < k.memory.size(); ++i) {
        k.hash ^= static_cast<unsigned char>(k.memory[i]);
        k.hash *= 1099511628211ull;
    }
    k.size += k.memory.size() - before;
    inMemory_ += k.memory.size() - before;
    if (inMemory_ <= GROUPED_MEMORY)
        return;
    // Over the bound: everything held goes to the files, one open at a time.
    for (size_t i = 0; i < kept_.size(); ++i) {
        Kept &each = kept_[i];
        if (each.memory.empty())
            continue;
        int fd =
            open(path(i).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || !writeAll(fd, each.memory.data(), each.memory.size()))
            fatal_perror(EXIT_LOCAL, path(i).c_str());
        close(fd);
        each.spilled = true;
        each.memory.clear();
        each.memory.shrink_to_fit();
    }
    inMemory_ = 0;
}

bool GroupedStore::read(Reader &reader, std::string &chunk) const {
    const Kept &k = kept_[reader.target];
    chunk.clear();
    if (k.spilled && reader.fileOffset != static_cast<size_t>(-1)) {
        int fd = open(path(reader.target).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            fatal_perror(EXIT_LOCAL, path(reader.target).c_str());
        chunk.resize(LINE_PIECE);
        ssize_t n = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(reader.fileOffset));
        close(fd);
        if (n < 0)
            fatal_perror(EXIT_LOCAL, path(reader.target).c_str());
        if (n > 0) {
            chunk.resize(static_cast<size_t>(n));
            reader.fileOffset += static_cast<size_t>(n);
            return true;
        }
        chunk.clear();
        reader.fileOffset = static_cast<size_t>(-1);
    }
    if (reader.memoryOffset >= k.memory.size())
        return false;
    chunk.assign(k.memory, reader.memoryOffset, LINE_PIECE);
    reader.memoryOffset += chunk.size();
    return true;
}

bool GroupedStore::same(size_t a, size_t b) const {
    Reader readerA{a}, readerB{b};
    std::string chunkA, chunkB;
    size_t posA = 0, posB = 0;
    while (true) {
        // A reader that has nothing more leaves its chunk empty.
        if (posA == chunkA.size()) {
            read(readerA, chunkA);
            posA = 0;
        }
        if (posB == chunkB.size()) {
            read(readerB, chunkB);
            posB = 0;
        }
        bool endA = posA == chunkA.size(), endB = posB == chunkB.size();
        if (endA || endB)
            return endA && endB;
        size_t n = std::min(chunkA.size() - posA, chunkB.size() - posB);
        if (memcmp(chunkA.data() + posA, chunkB.data() + posB, n) != 0)
            return false;
        posA += n;
        posB += n;
    }
}

std::vector<std::vector<size_t>> GroupedStore::groups(const std::vector<std::string> &keys) const {
    // The hash finds the candidates, a comparison of the records decides.
    std::map<std::string, std::vector<size_t>> candidates; // key -> groups
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < kept_.size(); ++i) {
        const Kept &k = kept_[i];
        std::string key = std::to_string(k.hash) + " " + std::to_string(k.size) + " " +
                          std::to_string(k.cut) + " " + keys[i];
        std::vector<size_t> &same = candidates[key];
        size_t group = groups.size();
        for (size_t g : same)
            if (this->same(groups[g][0], i)) {
                group = g;
                break;
            }
        if (group == groups.size()) {
            groups.emplace_back();
            same.push_back(group);
        }
        groups[group].push_back(i);
    }
    return groups;
}

void GroupedStore::removeFiles() const {
    for (size_t i = 0; i < kept_.size(); ++i)
        if (kept_[i].spilled)
            unlink(path(i).c_str());
}

} // namespace cim
