/// Failures as values: what the base library's readers return instead of
/// ending the process. The caller decides how the program ends: the front
/// end stops with the error's status (`fatalError`, util.h), each tool turns
/// it into its own failure line and a status its manual page lists.
#pragma once

#include <optional>
#include <string>
#include <utility>

struct Error {
    int status = 0;      // the front end's exit status for it (util.h); 0: none
    std::string message; // the whole text, hostile parts escaped, no last newline
    int err = 0;         // errno of the failed call; 0 when the content is at fault
    explicit operator bool() const { return status != 0; }
};

/// A value or the error that kept it from being made.
template <typename T> class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }
    T *operator->() { return &*value_; }
    const T *operator->() const { return &*value_; }
    const Error &error() const { return error_; }

  private:
    std::optional<T> value_;
    Error error_;
};
