// The one form a failure takes on its way up: a Result<T> holds either the
// value or an Error, and an Error holds the one line that says why.  A step
// that yields nothing but may fail returns Result<Done>.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace program {

struct Error {
  std::string message;
};

// What a step that only succeeds or fails returns on success.
struct Done {};

template <typename T>
class Result : public std::variant<T, Error> {
 public:
  using std::variant<T, Error>::variant;

  bool ok() const { return this->index() == 0; }
  explicit operator bool() const { return ok(); }

  T& operator*() & { return std::get<T>(*this); }
  const T& operator*() const& { return std::get<T>(*this); }
  T&& operator*() && { return std::get<T>(std::move(*this)); }
  T* operator->() { return &std::get<T>(*this); }
  const T* operator->() const { return &std::get<T>(*this); }

  const Error& error() const { return std::get<Error>(*this); }
};

}  // namespace program
