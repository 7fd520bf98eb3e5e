#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantrel {

/// Exit statuses of the `vantrel` program; every Error maps to one.
enum ExitStatus : int {
  kExitOk = 0,                // the command did its work
  kExitRefusedInput = 1,      // bad options, series, ROI document or output folder
  kExitAlert = 2,             // the plug-in showed an alert
  kExitNothingSelected = 3,   // no ROI of the displayed image was selected: nothing propagated
  kExitOutputFailed = 4,      // the work was done but its outputs (or standard output) could not be written
  kExitScriptStopped = 5,     // a script line could not be done: the script stopped there, its outputs were written
  kExitBatchRowFailed = 6,    // a row of a batch failed; the others ran
  kExitPacsUnreachable = 7,   // no connection or association with the PACS, or it broke off the transfer
  kExitPacsNotDelivered = 8,  // the PACS answered but lacks what was asked, or refused it
};

/// Why something failed: a message for the user (outside text in it already made safe
/// to print) and the exit status the command line gives for it.
struct Error {
  std::string message;
  ExitStatus status = kExitRefusedInput;
};

/// Input refused: a bad file, option or value.
inline Error refused(std::string message) { return {std::move(message), kExitRefusedInput}; }
/// The work was done but an output could not be written.
inline Error outputFailed(std::string message) { return {std::move(message), kExitOutputFailed}; }

/// A value, or the Error that kept it from being made. True when it holds the value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

/// Success, or the Error of a step that makes no value. True on success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

/// The result of a step that makes no value.
using Status = Result<void>;

}  // namespace vantrel
