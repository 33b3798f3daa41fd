// The status line: "\r", the text, "\033[K" (the rest of the line cleared),
// so that a shorter text leaves nothing of a longer one behind.

#include "progress.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "util.h"

namespace cim {

Progress::Progress(bool wanted, int fd) : on_(wanted && isatty(fd) == 1), fd_(fd) {}

std::string Progress::text(const Counts &done, size_t running, size_t all) {
    size_t finished = static_cast<size_t>(done.succeeded + done.failed + done.unreachable +
                                          done.timedOut + done.interrupted + done.notStarted);
    char buf[512];
    snprintf(buf, sizeof buf,
             _("%zu of %zu done, %d failed, %d unreachable, %d timed out, %zu running"), finished,
             all, done.failed, done.unreachable, done.timedOut, running);
    return buf;
}

void Progress::show(const Counts &done, size_t running, size_t all, Clock::time_point now) {
    if (!on_)
        return;
    wanted_ = text(done, running, all);
    pending_ = wanted_ != shown_;
    if (pending_ && (!drawn_ || now >= last_ + interval))
        draw(now);
}

Progress::Clock::time_point Progress::due() const {
    if (!on_ || !pending_)
        return Clock::now() + std::chrono::hours(1);
    return last_ + interval;
}

void Progress::draw(Clock::time_point now) {
    std::string line = wanted_;
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && line.size() >= ws.ws_col) {
        size_t cut = ws.ws_col - 1u;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut; // not inside a character
        line.resize(cut);
    }
    std::string out = "\r" + line + "\033[K";
    if (!writeAll(fd_, out.data(), out.size())) {
        on_ = false; // a terminal that went away gets no more
        return;
    }
    shown_ = wanted_;
    drawn_ = true;
    pending_ = false;
    last_ = now;
}

void Progress::erase() {
    if (on_ && drawn_)
        writeAll(fd_, "\r\033[K", 4);
    on_ = false;
}

} // namespace cim
