// The one way platform and tool code reports a failure: a value, or one line saying what went
// wrong and what to do about it. Callers print the line; nothing here prints.
//
// Value types: no shared state, any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vt {

// One failure, as the line a technician reads ("cannot open /dev/spidev0.0: No such file ...").
struct Error {
  std::string message;
};

// Builds an Error; `return vt::fail("...")` converts to any Result.
inline Error fail(std::string message) { return Error{std::move(message)}; }

// Either a T or an Error. Reading value() of a failed result, or error() of a good one, is a bug.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}              // NOLINT: implicit, so `return value;` works
  Result(Error error) : error_(std::move(error.message)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Success or an Error, for calls with nothing to return.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error.message)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

}  // namespace vt
