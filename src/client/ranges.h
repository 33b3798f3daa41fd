/// Host ranges in system names: "web[01-50]", "db[1,3,5-7]",
/// "rack[1-2]-node[01-16]". Each bracket holds a list of numbers and ranges
/// of numbers; a name with several brackets stands for the product of their
/// values, the leftmost varying slowest. A bound written with a leading zero
/// gives every number of its range that width. The expansion is text only:
/// the names it yields are checked like typed ones by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cim {

/// The most names one bracketed name may stand for.
inline constexpr size_t RANGE_LIMIT = 100000;

/// Whether `name` holds a bracket, so that it is a range to expand.
bool hasRange(const std::string &name);

/// Appends the names `name` stands for to `out`, in order. On a bracket that
/// does not close, a bracket without a list of numbers, reversed bounds or
/// more than RANGE_LIMIT names, appends nothing, sets `error` to a message
/// naming `name` and returns false.
bool expandRange(const std::string &name, std::vector<std::string> &out, std::string &error);

} // namespace cim
