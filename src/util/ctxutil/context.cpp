/*
 * Builds contexts as linked chains of immutable nodes: deriving one adds a node that points at the
 * old chain, so both share it and neither can change the other. Lookups walk from the newest node
 * to the oldest, and the first match wins. The in-memory tracer keeps its records in a vector
 * under one mutex; its spans hold the tracer and an index and reach their record through that
 * lock.
 */
#include "src/util/ctxutil/context.hpp"

namespace vyn::util::ctxutil {

Context Context::WithValue(ContextKey key, std::any value) const {
  Context c;
  c.node_ = std::make_shared<const Node>(Node{node_, key, std::move(value), nullptr, false});
  return c;
}

Context Context::WithSpan(SpanPtr span) const {
  Context c;
  c.node_ = std::make_shared<const Node>(Node{node_, nullptr, {}, std::move(span), true});
  return c;
}

std::any Context::Value(ContextKey key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Span nodes have a null key, so without the hasSpan test a lookup of a null key could stop at
    // one.
    if (!n->hasSpan && n->key == key) return n->value;
  }
  return {};
}

SpanPtr Context::Span() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // A node holding a null span also ends the search, so WithSpan(nullptr) hides an outer span.
    if (n->hasSpan) return n->span;
  }
  return nullptr;
}

SpanPtr Noop() {
  static const SpanPtr s = std::make_shared<NoopSpan>();
  return s;
}

class MemoryTracer::MemSpan : public Span {
 public:
  MemSpan(std::shared_ptr<MemoryTracer> t, std::size_t idx) : t_(std::move(t)), idx_(idx) {}
  void End() override { with([](Record& r) { r.ended = true; }); }
  bool IsRecording() const override {
    std::lock_guard g(t_->mu_);
    return !t_->records_[idx_].ended;
  }
  TracerPtr Tracer() const override { return t_; }
  void AddEvent(std::string name, Attributes) override { SetAttribute("event", std::move(name)); }
  void AddEventAt(std::chrono::system_clock::time_point, std::string name, Attributes) override {
    SetAttribute("event", std::move(name));
  }
  void RecordError(const errors::Err& err) override { SetAttribute("error", err ? err->Message() : ""); }
  void SetAttribute(std::string key, errors::Value value) override {
    with([&](Record& r) { r.attributes.emplace_back(std::move(key), std::move(value)); });
  }
  void SetName(std::string name) override { with([&](Record& r) { r.name = std::move(name); }); }
  void SetStatus(int code, std::string) override { SetAttribute("status", code); }
  SpanContext Context() const override { return {"memory", std::to_string(idx_)}; }
  const std::string name() const {
    std::lock_guard g(t_->mu_);
    return t_->records_[idx_].name;
  }

 private:
  template <class F>
  void with(F f) {
    std::lock_guard g(t_->mu_);
    f(t_->records_[idx_]);
  }
  std::shared_ptr<MemoryTracer> t_;
  // An index, not a pointer: push_back may move the records, but none is removed, so positions
  // stay valid.
  std::size_t idx_;
};

std::pair<Context, SpanPtr> MemoryTracer::Start(const Context& parent, std::string name, const SpanStartOptions& opts) {
  std::string parentName;
  // name() locks the parent's tracer, which may be this one, so it must run before mu_ is taken
  // here.
  if (auto p = std::dynamic_pointer_cast<MemSpan>(parent.Span())) parentName = p->name();
  std::size_t idx;
  {
    std::lock_guard g(mu_);
    idx = records_.size();
    records_.push_back(Record{std::move(name), std::move(parentName), {}, false});
  }
  auto s = std::make_shared<MemSpan>(shared_from_this(), idx);
  // Options may call back into the span, which locks mu_, so they run after the block above has
  // released it.
  for (const auto& o : opts) {
    if (o) o(*s);
  }
  return {parent.WithSpan(s), s};
}

std::vector<MemoryTracer::Record> MemoryTracer::Records() const {
  std::lock_guard g(mu_);
  return records_;
}

}  // namespace vyn::util::ctxutil
