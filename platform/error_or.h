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

// The system's description of an errno ("No such file or directory").
std::string errorDescription(int errorNumber);

}  // namespace talven::platform
