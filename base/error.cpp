/*
 * Flattens an exception and its nested causes into messages, then joins them into one line or lays
 * them out as a report. Causes are reached by rethrowing and catching one level at a time, the
 * wrapper's message going in before its cause's. A null exception pointer gives an empty chain and
 * counts as no internal fault.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace hollimar::error {

namespace {

void collect(const std::exception_ptr& error, std::vector<std::string>& out) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out.emplace_back(e.what());
    try {
      // Does nothing when e is not a std::nested_exception, which ends the recursion.
      std::rethrow_if_nested(e);
    } catch (...) {
      collect(std::current_exception(), out);
    }
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

void append_indented(std::string& out, const std::string& text, std::string_view continuation) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(continuation);
  }
}

}  // namespace

std::vector<std::string> chain(const std::exception_ptr& error) {
  std::vector<std::string> out;
  if (error) collect(error, out);
  return out;
}

std::string chain_text(const std::exception_ptr& error) {
  std::string out;
  for (const std::string& message : chain(error)) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

bool is_internal_fault(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const InternalFault&) {
    return true;
  } catch (const std::exception& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      return is_internal_fault(std::current_exception());
    }
  } catch (...) {
  }
  return false;
}

std::string format_report(const std::vector<std::string>& chain) {
  std::string out = "Error: ";
  if (!chain.empty()) out += chain.front();
  // A single cause is printed without a number; two or more are numbered from 0.
  if (chain.size() == 2) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, chain[1], "    ");
  } else if (chain.size() > 2) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += fmt::format("\n{:>5}: ", i - 1);
      // Seven spaces match the five-column number plus ": ", so later lines of a message align
      // with its first.
      append_indented(out, chain[i], "       ");
    }
  }
  out += '\n';
  return out;
}

}  // namespace hollimar::error
