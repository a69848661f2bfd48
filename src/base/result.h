// Result<T>: a value or an Error, shaped like std::expected<T, Error> (has_value, value, error,
// value_or, and_then, transform, or_else). g++ 12's <expected> lacks the monadic members and
// clang 14 cannot compile it, so this small one stands in. A Result is made implicitly from a
// T or from an Error; Result<void> from nothing (success) or from an Error.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace lodemark {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}    // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return Get(); }
  const T& value() const& { return Get(); }
  T&& value() && { return std::move(Get()); }
  T& operator*() & { return Get(); }
  const T& operator*() const& { return Get(); }
  T&& operator*() && { return std::move(Get()); }
  T* operator->() { return &Get(); }
  const T* operator->() const { return &Get(); }

  const Error& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!has_value());
    return std::move(std::get<1>(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? Get() : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> Result<U>
  template <class F>
  auto and_then(F&& f) && {
    using R = std::invoke_result_t<F, T&&>;
    if (!has_value()) return R(std::move(std::get<1>(v_)));
    return std::forward<F>(f)(std::move(Get()));
  }
  // f(T) -> U, giving Result<U>
  template <class F>
  auto transform(F&& f) && {
    using U = std::invoke_result_t<F, T&&>;
    if (!has_value()) return Result<U>(std::move(std::get<1>(v_)));
    return Result<U>(std::forward<F>(f)(std::move(Get())));
  }
  // f(Error) -> Result<T>
  template <class F>
  Result or_else(F&& f) && {
    if (has_value()) return std::move(*this);
    return std::forward<F>(f)(std::move(std::get<1>(v_)));
  }

 private:
  T& Get() {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& Get() const {
    assert(has_value());
    return std::get<0>(v_);
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const Error& error() const& {
    assert(failed_);
    return err_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(err_);
  }

  template <class F>
  auto and_then(F&& f) && {
    using R = std::invoke_result_t<F>;
    if (failed_) return R(std::move(err_));
    return std::forward<F>(f)();
  }
  template <class F>
  Result or_else(F&& f) && {
    if (!failed_) return {};
    return std::forward<F>(f)(std::move(err_));
  }

 private:
  Error err_{""};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace lodemark
