/// The status line of a request with grouped output, on a terminal: how
/// many targets are done of all, how many failed, were unreachable, timed
/// out, and how many run. Drawn on standard error only when it is a
/// terminal, redrawn when a figure changed but at most ten times a second,
/// cut to the terminal's width so that it never wraps, and erased before
/// anything else is printed there. Nothing of it reaches a pipe or a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "report.h"

namespace cim {

class Progress {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto interval = std::chrono::milliseconds(100);

    /// `wanted`: grouped output of several targets; the line is drawn only
    /// when `fd` is also a terminal.
    Progress(bool wanted, int fd);
    bool on() const { return on_; }
    /// The figures now; draws when they changed and the last draw is at
    /// least `interval` ago.
    void show(const Counts &done, size_t running, size_t all, Clock::time_point now);
    /// When a change not yet drawn is due (far ahead when none is).
    Clock::time_point due() const;
    /// Clears the line (when one is drawn) and draws no more.
    void erase();

    /// The line's text, for the tests.
    static std::string text(const Counts &done, size_t running, size_t all);

  private:
    bool on_ = false;
    int fd_ = -1;
    bool drawn_ = false, pending_ = false;
    Clock::time_point last_{};
    std::string shown_, wanted_;
    void draw(Clock::time_point now);
};

} // namespace cim
