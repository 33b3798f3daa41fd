// One transfer of a repository's file: libcurl into the partial directory.

#include "transfer.h"

#include <cerrno>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "toolmain.h"
#include "util.h"

namespace repo {

namespace {

// What runTransfer shares with curl's two callbacks. `have` counts the whole entry, resumed bytes
// included, so `limit` bounds the finished file and not only this transfer. The fields are set by
// position in runTransfer, so their order matters.
struct Transfer {
    int fd;
    uint64_t have, limit;
    bool overLimit = false;
    bool progress;
    std::string name;
    double start = 0, lastDraw = 0;
};

// Returning less than `len` makes curl stop with a write error. With a limit of 1000 and 900 bytes
// held, a block of 100 is written, while one of 200 is dropped whole and sets `overLimit`.
size_t onData(char *data, size_t size, size_t n, void *arg) {
    auto *t = static_cast<Transfer *>(arg);
    size_t len = size * n;
    // Never more than the index allows, whatever the server announced.
    if (t->have + len > t->limit) {
        t->overLimit = true;
        return 0;
    }
    // Also returns 0, but with `overLimit` still false: runTransfer then reports a failure to
    // retry, not a refusal.
    if (!writeAll(t->fd, data, len))
        return 0;
    t->have += len;
    return len;
}

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One line, overwritten at most ten times a second: name, bytes, rate, time left.
int onProgress(void *arg, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto *t = static_cast<Transfer *>(arg);
    double at = monotonic();
    if (at - t->lastDraw < 0.1)
        return 0;
    t->lastDraw = at;
    // `now` counts this transfer's bytes alone, so a resumed part does not inflate the rate. With
    // 1 MiB received in 2 seconds and 3 MiB to go, the line shows 512 KiB/s and 6 s. The
    // subtraction cannot wrap, as onData keeps `have` within `limit`.
    double rate = at > t->start ? static_cast<double>(now) / (at - t->start) : 0;
    long left = rate > 0 ? static_cast<long>(static_cast<double>(t->limit - t->have) / rate) : 0;
    fprintf(stderr, "\r%s %llu/%llu bytes %.0f KiB/s %ld s left\033[K", t->name.c_str(),
            static_cast<unsigned long long>(t->have), static_cast<unsigned long long>(t->limit),
            rate / 1024, left);
    fflush(stderr);
    return 0;
}

} // namespace

// Each outcome leaves through `report`, which ends the process, so the tests after the transfer
// form a chain in which the first match decides.
void runTransfer(const TransferRequest &r, int reportFd) {
    auto report = [&](int code, const std::string &text) {
        writeAll(reportFd, text.data(), text.size());
        _exit(code);
    };
    std::string shown = escapeControls(r.url.c_str());
    std::string path = r.partialPath + "/" + r.name;
    uint64_t limit = r.limit;
    // O_NOFOLLOW makes the open fail if the entry is a symbolic link.
    int fd = openat(r.partialFd, r.name.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (r.keep ? 0 : O_TRUNC), 0600);
    if (fd < 0)
        report(NextFailed, sysFailure(path, errno).text);
    off_t have = lseek(fd, 0, SEEK_END);
    // An entry longer than the limit cannot be the start of the wanted file: 800 bytes against a
    // limit of 500 are discarded and the transfer begins at 0.
    if (have < 0 || static_cast<uint64_t>(have) > limit) {
        if (ftruncate(fd, 0) != 0)
            report(NextFailed, sysFailure(path, errno).text);
        have = lseek(fd, 0, SEEK_SET);
    }
    // Already whole: the checks decide.
    if (r.keep && have > 0 && static_cast<uint64_t>(have) == limit)
        report(Arrived, "");
    Transfer t{fd, static_cast<uint64_t>(have), limit, false, r.progress, r.name, monotonic(), 0};
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *h = curl_easy_init();
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http,file");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clearing the directory leaves the given file as the only source of trusted certificates.
    if (!r.cafile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, r.cafile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // Set explicitly, even when empty, so that no variable names one.
    curl_easy_setopt(h, CURLOPT_PROXY, r.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Without this, the body of an HTTP error page would be stored as the file's content.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, r.lowSpeedLimit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, r.lowSpeedTime);
    // This stops a transfer whose announced size is too large; onData catches sizes that were not
    // announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "fxwsvc");
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (have > 0)
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(have));
    if (r.progress) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }
    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (r.progress)
        fputs("\r\033[K", stderr);
    std::string text = shown + ": " + (error[0] != '\0' ? error : curl_easy_strerror(rc));
    if (rc == CURLE_OK)
        report(Arrived, "");
    // Must come before the general cases: curl knows a stop by onData only as a write error, which
    // would end as Retry.
    if (t.overLimit || rc == CURLE_FILESIZE_EXCEEDED)
        report(NextRefused, strprintf(_("%s: larger than %llu bytes"), shown.c_str(),
                                      static_cast<unsigned long long>(limit)));
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS)
        report(NextRefused, text + " (" + _("redirects are followed only to https://") + ")");
    if (rc == CURLE_RANGE_ERROR) {
        // The server cannot resume: from the start on the next try.
        if (ftruncate(fd, 0) != 0) {
        }
        report(Retry, text);
    }
    // A 503 may pass and is retried; a 404 will not, so the next mirror is due.
    if (rc == CURLE_HTTP_RETURNED_ERROR)
        report(code >= 500 ? Retry : NextFailed, text);
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
        rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_FILE_COULDNT_READ_FILE ||
        rc == CURLE_URL_MALFORMAT || rc == CURLE_LOGIN_DENIED)
        report(NextFailed, text);
    // What is left, such as time-outs, lost connections and failed writes, may pass.
    report(Retry, text);
    _exit(Retry);
}

} // namespace repo
