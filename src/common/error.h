#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovo_mg::common {

// What an error means to a caller that decides on it. A caller tells errors
// apart by their kind, never by their text: the texts are for people and may
// be reworded.
enum class ErrorKind {
  kOther,
  // The work was stopped because nobody waits for its result any more; it
  // failed because of that, not of a fault.
  kCancelled,
  // The peer refused the parameters of a request; the same request with
  // other parameters may still be answered.
  kRefused,
};

// An error value: its text, its kind and, where the text was built around a
// cause, that cause. Immutable once built; safe to copy and share between
// threads.
class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}
  // Takes the kind of its cause.
  Error(std::string text, Error cause)
      : text_(std::move(text)),
        kind_(cause.kind()),
        cause_(std::make_shared<const Error>(std::move(cause))) {}
  Error(std::string text, Error cause, ErrorKind kind)
      : text_(std::move(text)),
        kind_(kind),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "prefix" + cause's text, with the cause kept attached and its kind taken.
  static Error Wrap(std::string_view prefix, Error cause) {
    const ErrorKind kind = cause.kind();
    return Wrap(prefix, std::move(cause), kind);
  }
  // The same, of another kind than its cause's.
  static Error Wrap(std::string_view prefix, Error cause, ErrorKind kind) {
    std::string text(prefix);
    text += cause.text();
    return Error(std::move(text), std::move(cause), kind);
  }

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// Success or an error. Reads like Result: ok() is true on success. It has no
// conversion to bool on purpose: with one, `if (st)` would mean failure here
// and success for a Result, and a check read the wrong way round would still
// compile.
class [[nodiscard]] Status {
 public:
  Status() = default;                                // success
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit, like Result
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // Precondition: !ok().
  const Error& error() const {
    assert(error_.has_value());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// Either a value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tovo_mg::common
