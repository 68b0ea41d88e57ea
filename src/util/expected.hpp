/*
 * Holds either a result or an error, and callers test which before reading it. Functions return a
 * plain value for success or wrap the error with unexpected(), and both convert implicitly to the
 * return type. The void form keeps a flag beside the error instead of a variant.
 */
#pragma once
// A small value-or-error type: every failure in the agent is a value its caller can see.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillon {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}
// Turns a literal into an owned string; the template above would store a bare pointer.
inline Unexpected<std::string> unexpected(const char* e) { return {std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  // The alternative is chosen by index, not type, so T and E may both be std::string.
  template <class U = T>
  requires std::is_constructible_v<T, U&&> Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Reading the wrong side trips the assert; with asserts disabled, std::get throws
  // std::bad_variant_access.
  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  // Refers into the expiring object, so move from it or use it within the same expression.
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const E& error() const& {
    assert(!ok_);
    return err_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(err_);
  }

 private:
  // Default-constructed on success, so E needs a default constructor here.
  E err_{};
  bool ok_ = true;
};

using Status = Expected<void, std::string>;

}  // namespace quillon
