// Results that carry the errno of the call that failed, so that a code
// survives the calls after it and never travels through the global errno.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace talven::platform {

// A value, or the errno of the failed call that should have produced it.
template <typename T>
class ErrorOr {
 public:
  ErrorOr(T value) : value_(std::move(value)) {}  // a value converts, as it does to std::optional
  static ErrorOr failure(int errorNumber) { return ErrorOr(errorNumber, Failed{}); }

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // 0 when there is a value.
  int error() const { return error_; }

 private:
  struct Failed {};
  ErrorOr(int errorNumber, Failed) : error_(errorNumber) {}

  std::optional<T> value_;
  int error_ = 0;
};

// Success, or the errno of the call that failed.
class SystemResult {
 public:
  static SystemResult success() { return SystemResult(0); }
  static SystemResult failure(int errorNumber) { return SystemResult(errorNumber); }

  explicit operator bool() const { return error_ == 0; }
  int error() const { return error_; }

 private:
  explicit SystemResult(int errorNumber) : error_(errorNumber) {}
  int error_;
};

// A failure as it is reported on: the errno of the call that failed, and the
// fixed English description of the step that failed ("VeyraCore PID record
// could not be published exclusively"). Operations that return it report
// nothing themselves; their caller logs or replies the description.
struct DescribedError {
  int errorNumber = 0;
  std::string description;
};

// A value, or the described failure that prevented it.
template <typename T>
class DescribedErrorOr {
 public:
  DescribedErrorOr(T value) : value_(std::move(value)) {}  // NOLINT: a value converts, as for ErrorOr
  DescribedErrorOr(DescribedError error) : error_(std::move(error)) {}  // NOLINT: so does a failure

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // Empty when there is a value.
  const DescribedError& error() const { return error_; }

 private:
  std::optional<T> value_;
  DescribedError error_;
};

// The system's description of an errno ("No such file or directory").
std::string errorDescription(int errorNumber);

}  // namespace talven::platform
