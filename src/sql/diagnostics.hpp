#pragma once
// The database layer's own diagnostics on standard output: slow statements as warnings and
// failed statements as errors, each with the statement's text. Bound values never appear:
// statements carry placeholders only.
#include "util/error.hpp"

#include <chrono>
#include <string_view>

namespace sql {

// Statements at least this slow are reported.
inline constexpr std::chrono::milliseconds kSlowThreshold{200};

// Reports one statement: an error when err is set, a warning when it was slow, else nothing.
void Report(std::string_view statement, std::chrono::steady_clock::duration elapsed,
            const util::Error& err);

}  // namespace sql
