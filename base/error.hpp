// Error chains: failures that end a step travel as exceptions, each level adding one short
// context text with std::throw_with_nested; the program prints the chain outermost first.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hollimar::error {

// A plain failure with a user-facing sentence.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A defect of the program, like a failed assertion: the entry reports it as an internal
// fault (exit code 101), not as a failed step.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws a new Error; the exception in flight (if any) becomes its cause.
[[noreturn]] inline void throw_context(std::string message) {
  std::throw_with_nested(Error(std::move(message)));
}

template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw Error(fmt::format(format, std::forward<Args>(args)...));
}

// Runs `body`; an exception leaving it is wrapped in `context`.
template <typename F>
decltype(auto) with_context(std::string context, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    throw_context(std::move(context));
  }
}

// The messages of an exception chain, outermost first.
std::vector<std::string> chain(const std::exception_ptr& error);

// The messages of an exception chain in one line, outermost first, joined by ": " (the form
// log records carry); the exception in flight when no error is given.
std::string chain_text(const std::exception_ptr& error = std::current_exception());

// True when the exception or one of its causes is an InternalFault.
bool is_internal_fault(const std::exception_ptr& error);

// The error report: "Error: " and the first message, then "Caused by:" and the causes.
std::string format_report(const std::vector<std::string>& chain);

}  // namespace hollimar::error
