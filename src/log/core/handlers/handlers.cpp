/*
 * Provides the shared handler instances and the JSON handler's output path, in which HandleLog and
 * Encode produce JSON text and writeJSON applies the settings and writes it under the lock.
 */
#include "src/log/core/handlers/discard.hpp"
#include "src/log/core/handlers/json.hpp"

namespace vyn::log::core::handlers {

namespace discard {
const std::shared_ptr<Handler>& Default() {
  // A function-local static is built once, on the first call, even when threads race.
  static const auto h = std::make_shared<Handler>();
  return h;
}
}  // namespace discard

namespace json {

std::shared_ptr<Handler> New(WriterPtr w) { return std::make_shared<Handler>(std::move(w)); }

const std::shared_ptr<Handler>& Default() {
  static const auto h = New(Stderr());
  return h;
}

errors::Err Handler::writeJSON(const std::string& compact) {
  std::string text;
  bool escape;
  std::string prefix, indent;
  {
    // Copies the settings so that the re-encoding runs without the lock; a setter called meanwhile
    // affects the next write.
    std::lock_guard g(mu_);
    escape = escapeHTML_;
    prefix = prefix_;
    indent = indent_;
  }
  // A prefix without an indent does not by itself cause re-encoding.
  if (escape || !indent.empty()) {
    // Re-encode through the writer for HTML escaping and indentation.
    auto j = util::jsonutil::Json::parse(compact, nullptr, false);
    if (j.is_discarded()) return errors::Str("json: invalid entry JSON");
    auto r = util::jsonutil::Marshal(j, util::jsonutil::WriteOptions{escape, indent, prefix});
    if (!r) return errors::Str(r.error());
    text = std::move(*r);
  } else {
    text = compact;
  }
  // Added before the write, so text and newline go out in one call and entries do not mix.
  text += '\n';
  std::lock_guard g(mu_);
  return w_->Write(text);
}

errors::Err Handler::HandleLog(const Entry& e) {
  auto js = e.MarshalJSON();
  if (!js) return errors::Str(js.error());
  return writeJSON(*js);
}

errors::Err Handler::Encode(const util::jsonutil::Json& value) {
  // Escaping stays off here because writeJSON applies the handler's own setting.
  auto r = util::jsonutil::Marshal(value, util::jsonutil::WriteOptions{false, "", ""});
  if (!r) return errors::Str(r.error());
  return writeJSON(*r);
}

void Handler::SetEscapeHTML(bool on) {
  std::lock_guard g(mu_);
  escapeHTML_ = on;
}

void Handler::SetIndent(std::string prefix, std::string indent) {
  std::lock_guard g(mu_);
  prefix_ = std::move(prefix);
  indent_ = std::move(indent);
}

}  // namespace json

}  // namespace vyn::log::core::handlers
