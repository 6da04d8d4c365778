/*
 * Collects errors into one flat list and turns it into text or JSON and back. The methods that add
 * errors all end in ErrorList::Append, which drops absent errors and unpacks lists, and results go
 * out through ErrorOrNil, so callers get nothing, a lone error or the list.
 */
#include "src/errors/error_list.hpp"

#include <nlohmann/json.hpp>

#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::errors {

void ErrorList::Append(const std::vector<Err>& errs) {
  for (const auto& e : errs) {
    if (!e) continue;
    if (auto* l = dynamic_cast<const ErrorList*>(e.get())) {
      if (l == this) {
        // Inserting a vector's own range into itself is not allowed, as growth invalidates the
        // iterators.
        std::vector<Err> copy = Errors;  // appending a list to itself
        Errors.insert(Errors.end(), copy.begin(), copy.end());
      } else {
        Errors.insert(Errors.end(), l->Errors.begin(), l->Errors.end());
      }
    } else {
      Errors.push_back(e);
    }
  }
}

Err ErrorList::ErrorOrNil() {
  if (Errors.empty()) return nullptr;
  if (Errors.size() == 1) return Errors.front();
  // Needs the list to be owned by a shared_ptr, as make() provides.
  return shared_from_this();
}

std::string ErrorList::Message() const {
  if (Errors.empty()) return {};
  if (Errors.size() == 1) return Errors.front()->Message();
  std::string s = "error-list count [" + std::to_string(Errors.size()) + "]\n";
  for (std::size_t i = 0; i < Errors.size(); ++i) {
    s += '\t';
    s += std::to_string(i);
    s += ": ";
    s += Errors[i]->Message();
    s += '\n';
  }
  return s;
}

bool ErrorList::MarshalJSONTo(nlohmann::ordered_json& out) const {
  out = nlohmann::ordered_json::object();
  auto& list = out["errors"] = nlohmann::ordered_json::array();
  for (const auto& e : Errors) {
    auto& slot = list.emplace_back();
    // An error that cannot be written as JSON is replaced by its text, so one bad entry does not
    // lose the others.
    if (!e->MarshalJSONTo(slot)) slot = e->Message();
  }
  return true;
}

std::expected<std::string, std::string> ErrorList::MarshalJSON() const {
  nlohmann::ordered_json j;
  MarshalJSONTo(j);
  return util::jsonutil::Marshal(j);
}

std::expected<void, std::string> ErrorList::UnmarshalJSON(std::string_view json) {
  auto parsed = util::jsonutil::Parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& j = *parsed;
  if (!j.is_object()) return std::unexpected("json: cannot read " + std::string(j.type_name()) + " as an error list");
  auto it = j.find("errors");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected("json: cannot read " + std::string(it->type_name()) + " as a list of errors");
  // Collected apart and appended at the end, so an early return leaves Errors untouched.
  std::vector<Err> read;
  for (const auto& el : *it) {
    if (el.is_null() || (el.is_object() && el.empty())) continue;
    if (el.is_object()) {
      auto e = Error::make();
      e->fromJsonTree(el);
      read.push_back(e);
    } else if (el.is_string()) {
      read.push_back(Str(el.get<std::string>()));
    } else {
      // the default printed text of the value (numbers as floating point, as they are read)
      read.push_back(Str(FromJson(el).text()));
    }
  }
  Append(read);
  return {};
}

Err Append(Err err, const std::vector<Err>& errsIn) {
  std::size_t first = 0;
  while (first < errsIn.size() && !errsIn[first]) ++first;
  // Returns err as it is, so an empty list stays an empty list here and does not become absent.
  if (first == errsIn.size()) return err;
  std::vector<Err> errs(errsIn.begin() + static_cast<std::ptrdiff_t>(first), errsIn.end());
  if (auto l = std::dynamic_pointer_cast<ErrorList>(err)) {
    l->Append(errs);
    // The list has grown, but the answer may still be a single error: an empty list plus a gives
    // a, while l holds a too.
    return l->ErrorOrNil();
  }
  auto l = ErrorList::make();
  if (err) l->Append(std::vector<Err>{err});
  l->Append(errs);
  return l->ErrorOrNil();
}

std::expected<Err, std::string> UnmarshalJsonErrorList(std::string_view json) {
  auto l = ErrorList::make();
  if (auto r = l->UnmarshalJSON(json); !r) return std::unexpected(r.error());
  return l->ErrorOrNil();
}

}  // namespace vyn::errors
