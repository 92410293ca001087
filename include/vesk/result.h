// Result<T, E>: the value of an operation or the error that stopped it.
//
// Failures inside the library travel as values; only the JavaScript binding turns
// them into exceptions. Error is the plain error record (a message, and optionally the
// underlying failure that the message sums up); libraries with error kinds of their
// own (the hub client) pass their own E.
//
// Thread-safety: plain value types; distinct objects may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk {

struct Error {
  std::string message;
  // The failure behind `message`, when the message does not include it (e.g. the hub
  // client's error behind "Failed to retrieve model file: model.onnx"). Shared and
  // immutable, so errors stay cheap to copy.
  std::shared_ptr<const Error> cause = nullptr;
};

template <typename E = Error>
struct Failure {
  E error;
};

// Makes the error half of a Result: `return fail("no such file");`
inline Failure<Error> fail(std::string message) { return Failure<Error>{Error{std::move(message)}}; }
// The same, carrying `cause` as the underlying failure.
inline Failure<Error> fail(std::string message, Error cause) {
  return Failure<Error>{Error{std::move(message), std::make_shared<const Error>(std::move(cause))}};
}
template <typename E>
Failure<E> fail_with(E error) {
  return Failure<E>{std::move(error)};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Requires !ok().
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Result of an operation that yields nothing but success or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> failure) : error_(std::move(failure.error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Requires !ok().
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

using Status = Result<void, Error>;

// The error of the failed `result`, passed on unchanged (cause included) as the
// failure of another Result with the same error type:
//   if (auto parsed = parse(text); !parsed) return forward_error(std::move(parsed));
// Requires !result.ok().
template <typename T, typename E>
Failure<E> forward_error(Result<T, E>&& result) {
  return Failure<E>{std::move(result).error()};
}
template <typename T, typename E>
Failure<E> forward_error(const Result<T, E>& result) {
  return Failure<E>{result.error()};
}
// The same with `prefix` before the message, for a caller that names the step that
// failed; the cause stays:
//   if (!encoded) return forward_error("Failed to encode batch: ", encoded);
template <typename T>
Failure<Error> forward_error(std::string_view prefix, const Result<T, Error>& result) {
  return Failure<Error>{Error{std::string(prefix) + result.error().message, result.error().cause}};
}

}  // namespace vesk
