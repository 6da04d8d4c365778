#include "src/stack/stack.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vyn::stack {

namespace {

void onError(void*, const char*, int) {}

std::atomic<std::uint64_t> gResolutions{0};

// The symboliser state lives for the whole process (the library offers no way to free it); it is made on
// first use and is safe for concurrent lookups.
backtrace_state* state() {
  static backtrace_state* s = backtrace_create_state(nullptr, 1, onError, nullptr);
  return s;
}

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  if (name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && d) return d.get();
  }
  return name;
}

struct Lookup {
  std::vector<Frame>* out;
  std::uintptr_t ret;
};

// Called once per function at the address: inlined functions first (innermost first), the function that
// holds the code last. Each becomes a frame of its own.
int onPc(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* l = static_cast<Lookup*>(data);
  Frame f;
  f.pc = l->ret;
  f.file = file ? file : "";
  f.line = line;
  f.function = demangle(function);
  l->out->push_back(std::move(f));
  return 0;
}

void onSym(void* data, std::uintptr_t, const char* symname, std::uintptr_t symval, std::uintptr_t) {
  auto* f = static_cast<Frame*>(data);
  f->entry = symval;
  // The symbol table has the qualified name (the line table only the bare one).
  if (symname != nullptr) f->function = demangle(symname);
}

}  // namespace

[[gnu::noinline]] std::vector<std::uintptr_t> Callers(int skip) {
  void* buf[kMaxDepth + 64];
  int n = ::backtrace(buf, static_cast<int>(std::size(buf)));
  // The walker may add frames of its own (an interposed backtrace, for one): find Callers' own frame as the
  // one just inside the return address into our caller.
  void* ret = __builtin_extract_return_addr(__builtin_return_address(0));
  int self = 0;
  for (int i = 1; i < n && i < 8; ++i) {
    if (buf[i] == ret) {
      self = i - 1;
      break;
    }
  }
  std::vector<std::uintptr_t> out;
  if (skip < 0) skip = 0;
  out.reserve(std::min<std::size_t>(kMaxDepth, n > self + skip ? n - self - skip : 0));
  for (int i = self + skip; i < n && out.size() < kMaxDepth; ++i) out.push_back(reinterpret_cast<std::uintptr_t>(buf[i]));
  return out;
}

std::vector<Frame> TraceFrom(std::span<const std::uintptr_t> addresses) {
  std::vector<Frame> out;
  if (addresses.size() <= 1) return out;
  gResolutions.fetch_add(1, std::memory_order_relaxed);
  out.reserve(addresses.size() - 1);
  backtrace_state* s = state();
  for (std::size_t i = 1; i < addresses.size(); ++i) {
    // A return address points after the call; look up the call instruction itself.
    std::uintptr_t pc = addresses[i] - 1;
    std::size_t first = out.size();
    if (s != nullptr) {
      Lookup l{&out, addresses[i]};
      backtrace_pcinfo(s, pc, onPc, onError, &l);
    }
    if (out.size() == first) {
      Frame f;
      f.pc = addresses[i];
      out.push_back(std::move(f));
    }
    // The symbol table names the function that holds the code: the last (outermost) frame of this address.
    Frame& holder = out.back();
    if (s != nullptr) backtrace_syminfo(s, pc, onSym, onError, &holder);
  }
  return out;
}

std::uint64_t Resolutions() { return gResolutions.load(std::memory_order_relaxed); }

}  // namespace vyn::stack
