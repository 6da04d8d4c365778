#pragma once
// Immutable contexts carrying key/value pairs and the active tracing span, and the tracing interfaces
// (tracer, span) with an inert span. Keys are addresses of objects owned by the code that defines them.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/errors/value.hpp"

namespace vyn::util::ctxutil {

class Span;
class Tracer;
using SpanPtr = std::shared_ptr<Span>;
using TracerPtr = std::shared_ptr<Tracer>;
using ContextKey = const void*;

class Context {
 public:
  // The empty background context.
  static Context Background() { return Context(); }

  Context WithValue(ContextKey key, std::any value) const;
  Context WithSpan(SpanPtr span) const;
  // The value stored under key by this context or one it was derived from; empty when none.
  std::any Value(ContextKey key) const;
  // The active span, or null.
  SpanPtr Span() const;
  bool IsBackground() const { return !node_; }
  friend bool operator==(const Context& a, const Context& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    ContextKey key = nullptr;
    std::any value;
    SpanPtr span;
    bool hasSpan = false;
  };
  std::shared_ptr<const Node> node_;
};

struct SpanContext {
  std::string TraceID;
  std::string SpanID;
};

using Attributes = std::vector<std::pair<std::string, errors::Value>>;
// An option applied to a span when a real span starts.
using SpanStartOption = std::function<void(Span&)>;
using SpanStartOptions = std::vector<SpanStartOption>;

class Span {
 public:
  virtual ~Span() = default;
  virtual void End() = 0;
  virtual bool IsRecording() const = 0;
  virtual TracerPtr Tracer() const = 0;
  virtual void AddEvent(std::string name, Attributes attrs = {}) = 0;
  virtual void AddEventAt(std::chrono::system_clock::time_point at, std::string name, Attributes attrs = {}) = 0;
  virtual void RecordError(const errors::Err& err) = 0;
  virtual void SetAttribute(std::string key, errors::Value value) = 0;
  virtual void SetName(std::string name) = 0;
  virtual void SetStatus(int code, std::string description) = 0;
  virtual SpanContext Context() const = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span under parent; returns the derived context that carries it, and the span.
  virtual std::pair<ctxutil::Context, SpanPtr> Start(const ctxutil::Context& parent, std::string name,
                                                     const SpanStartOptions& opts) = 0;
};

// The span that records nothing.
class NoopSpan : public Span {
 public:
  void End() override {}
  bool IsRecording() const override { return false; }
  TracerPtr Tracer() const override { return nullptr; }
  void AddEvent(std::string, Attributes) override {}
  void AddEventAt(std::chrono::system_clock::time_point, std::string, Attributes) override {}
  void RecordError(const errors::Err&) override {}
  void SetAttribute(std::string, errors::Value) override {}
  void SetName(std::string) override {}
  void SetStatus(int, std::string) override {}
  SpanContext Context() const override { return {}; }
};
SpanPtr Noop();

// A tracer that keeps its spans in memory (names, attributes, parent, ended): for tests and diagnostics.
class MemoryTracer : public Tracer, public std::enable_shared_from_this<MemoryTracer> {
 public:
  struct Record {
    std::string name;
    std::string parent;  // name of the parent span, "" at the root
    Attributes attributes;
    bool ended = false;
  };
  std::pair<ctxutil::Context, SpanPtr> Start(const ctxutil::Context& parent, std::string name,
                                             const SpanStartOptions& opts) override;
  std::vector<Record> Records() const;

 private:
  class MemSpan;
  friend class MemSpan;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace vyn::util::ctxutil
