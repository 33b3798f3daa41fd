// The report and the retry list: texts built from the records, then written
// by a rename so that a reader sees the old file or the new one, whole.

#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace cim {

namespace {

// An outcome of "exited" is not enough: a remote status of 3 still puts the target on the retry
// list.
bool succeeded(const TargetRecord &r) {
    return std::string(r.outcome) == "exited" && r.status == 0;
}

// Length of the valid UTF-8 sequence at `s`, 0 when there is none.
size_t utf8Length(const unsigned char *s, size_t left) {
    // The lead byte gives the length, the smallest code point that length may encode and the first
    // payload bits; each later byte adds six bits. E2 82 AC starts as 2, becomes 0x82, then
    // 0x20AC, and the result is 3.
    unsigned char c = s[0];
    size_t n;
    unsigned min;
    unsigned cp;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0)
        n = 2, min = 0x80, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 3, min = 0x800, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 4, min = 0x10000, cp = c & 0x07;
    else
        return 0;
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the end of Unicode. C0 80 decodes to 0,
    // below the minimum of 0x80 for two bytes, so it counts as invalid.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// A temporary name beside `path`, in the same directory, so that the rename
// stays on one file system.
std::string temporaryBeside(const std::string &path) {
    // "out/r.json" gives "out/.r.json.XXXXXX"; a path without a slash gives a name in the current
    // directory.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".XXXXXX";
}

int makeTemporary(const std::string &path, std::string &name) {
    // mkostemp replaces the X's in this string in place, so on success the caller holds the real
    // name and must rename or unlink it.
    name = temporaryBeside(path);
    // mkostemp creates with mode 0600 and O_EXCL; the mode is set again in
    // case the system's default differs.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && fchmod(fd, 0600) != 0) {
        int saved = errno;
        close(fd);
        unlink(name.c_str());
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

Counts countRecords(const std::vector<TargetRecord> &records) {
    Counts c;
    for (const TargetRecord &r : records) {
        // Each record raises exactly one figure, so the figures add up to the number of records.
        // The last branch takes hostkey, auth and lost together with unreachable.
        std::string o = r.outcome;
        if (o == "exited")
            (r.status == 0 ? c.succeeded : c.failed)++;
        else if (o == "timedout")
            ++c.timedOut;
        else if (o == "interrupted")
            ++c.interrupted;
        else if (o == "notstarted")
            ++c.notStarted;
        else
            ++c.unreachable;
    }
    return c;
}

std::string utcMillis(int64_t ms) {
    // Expects zero or more, which reportText ensures by writing null for negative times. 1500
    // gives "1970-01-01T00:00:01.500Z".
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm tm;
    gmtime_r(&seconds, &tm);
    char buf[80];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(ms % 1000));
    return buf;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (size_t n = utf8Length(s + i, text.size() - i); n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            // Replaces a single byte and moves on by one, so decoding resumes at the next byte and
            // a valid character after a stray byte survives.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + "\"";
}

std::string reportText(const std::vector<TargetRecord> &records) {
    std::string out;
    auto field = [&out](const char *key, const std::string &json) {
        // A "{" at the end of the text marks the first field of an object, which gets no comma.
        // The brace must therefore be appended before the first call. `json` goes in as it is and
        // must already be encoded.
        out += out.back() == '{' ? "\"" : ", \"";
        out += key;
        out += "\": ";
        out += json;
    };
    auto time = [](int64_t ms) {
        std::string t = "\"";
        t += utcMillis(ms);
        t += '"';
        return t;
    };
    for (const TargetRecord &r : records) {
        bool exited = std::string(r.outcome) == "exited";
        out += '{';
        field("name", jsonString(r.name));
        field("outcome", jsonString(r.outcome));
        field("status", exited ? std::to_string(r.status) : "null");
        field("reason", r.reason.empty() ? "null" : jsonString(r.reason));
        field("start", r.startMs < 0 ? "null" : time(r.startMs));
        field("end", r.endMs < 0 ? "null" : time(r.endMs));
        out += "}\n";
    }
    Counts c = countRecords(records);
    out += "{\"counts\": {";
    field("succeeded", std::to_string(c.succeeded));
    field("failed", std::to_string(c.failed));
    field("unreachable", std::to_string(c.unreachable));
    field("timedout", std::to_string(c.timedOut));
    field("interrupted", std::to_string(c.interrupted));
    field("notstarted", std::to_string(c.notStarted));
    out += "}}\n";
    return out;
}

std::string retryText(const std::vector<TargetRecord> &records) {
    std::string out;
    for (const TargetRecord &r : records)
        if (!succeeded(r))
            out += r.name + "\n";
    return out;
}

bool canReplace(const std::string &path) {
    if (path.empty() || path.back() == '/') {
        errno = EISDIR;
        return false;
    }
    std::string name;
    int fd = makeTemporary(path, name);
    if (fd < 0)
        return false;
    close(fd);
    unlink(name.c_str());
    // A directory at the path itself would only fail at the rename.
    struct stat st;
    // lstat looks at the link itself: a link to a directory passes, since rename replaces the
    // link.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return true;
}

bool replaceFile(const std::string &path, const std::string &text) {
    std::string name;
    int fd = makeTemporary(path, name);
    if (fd < 0)
        return false;
    // fsync comes before the rename, so that after a crash the new name does not stand for data
    // that never reached the disk. On failure the file at `path` has not been touched.
    if (!writeAll(fd, text.data(), text.size()) || fsync(fd) != 0) {
        int saved = errno;
        close(fd);
        unlink(name.c_str());
        errno = saved;
        return false;
    }
    // A failed close skips the rename, and the descriptor is not closed a second time, as its
    // number may already be in use again.
    if (close(fd) != 0 || rename(name.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(name.c_str());
        errno = saved;
        return false;
    }
    return true;
}

} // namespace cim
