#pragma once
// An error that holds several errors, and Append, the way to collect errors of independent steps.
#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/errors.hpp"

namespace vyn::errors {

class ErrorList;
using ErrorListPtr = std::shared_ptr<ErrorList>;

class ErrorList final : public ErrorValue, public std::enable_shared_from_this<ErrorList> {
 public:
  static ErrorListPtr make() { return std::make_shared<ErrorList>(); }

  // Appends in order: absent errors are skipped, the errors of a list are appended one by one.
  void Append(const std::vector<Err>& errs);
  template <class... A>
    requires(std::convertible_to<A, Err> && ...)
  void Append(A&&... errs) {
    Append(std::vector<Err>{Err(std::forward<A>(errs))...});
  }
  // Absent when empty, the single error when there is one, else this list.
  Err ErrorOrNil();

  // "" for none, the error's own text for one, else "error-list count [N]\n" and "\t<i>: <text>\n" per error.
  std::string Message() const override;
  bool MarshalJSONTo(nlohmann::ordered_json& out) const override;
  // {"errors":[...]}
  std::expected<std::string, std::string> MarshalJSON() const;
  // Reads {"errors":[...]} and appends what it holds; on malformed input the list is unchanged.
  std::expected<void, std::string> UnmarshalJSON(std::string_view json);

  std::vector<Err> Errors;
};

// Adds errors to an error: leading absent errors are skipped; with nothing left, err itself; a present list
// grows in place; otherwise a new list of err and errs, reported through ErrorOrNil (so one error is itself).
Err Append(Err err, const std::vector<Err>& errs);
template <class... A>
  requires(std::convertible_to<A, Err> && ...)
Err Append(Err err, A&&... errs) {
  return Append(std::move(err), std::vector<Err>{Err(std::forward<A>(errs))...});
}

// Reads bytes as an error list: the ErrorOrNil of the list read, or the reading failure.
std::expected<Err, std::string> UnmarshalJsonErrorList(std::string_view json);

}  // namespace vyn::errors
