/*
 * Runs a JavaScript console on a Duktape heap whose scripts reach a node through one native
 * function, __rpc. Creation stores the client's pointer in the heap's stash, registers __rpc and
 * then runs the prelude, so statements are accepted only once all three have succeeded. Typed
 * lines, script files and the welcome text's expressions go through eval, which turns the value or
 * error left on the Duktape stack into C++ text. Stopping destroys the heap, after which eval
 * returns an error instead of touching it.
 */
#include "eth/console/console.hpp"

#include <duktape.h>
#include <editline/readline.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace eth::console {

extern const char* const kPrelude;

struct Console::Impl {
  Config cfg;
  duk_context* ctx = nullptr;
  std::ostream& out() { return cfg.out ? *cfg.out : std::cout; }
};

namespace {

// __rpc(method, paramsJson) -> result JSON text; throws an Error with the node's message. The runtime throws
// by unwinding past this frame without running destructors, so every C++ object here is gone before it does.
duk_ret_t rpcCall(duk_context* ctx) {
  const char* methodArg = duk_require_string(ctx, 0);
  const char* paramsArg = duk_require_string(ctx, 1);
  duk_push_global_stash(ctx);
  // The literal is split because c is a hex digit and would otherwise be read as part of the \xff
  // escape. The leading 0xFF byte makes the key a hidden symbol in Duktape, which script code
  // cannot form as an ordinary string.
  duk_get_prop_string(ctx, -1, "\xff" "client");
  auto* client = static_cast<rpc::Client*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  bool ok;
  {
    std::string method = methodArg;
    std::string params = paramsArg;
    auto items = rpc::splitArray(params);
    std::vector<std::string> args;
    if (items)
      for (auto i : *items) args.emplace_back(i);
    auto r = client->call(method, args);
    ok = bool(r);
    // Duktape copies the bytes onto its own stack, so the text outlives r when this block closes.
    // Only the plain bool and that stack value are needed afterwards.
    if (ok) duk_push_lstring(ctx, r->data(), r->size());
    else duk_push_lstring(ctx, r.error().message.data(), r.error().message.size());
  }
  if (ok) return 1;
  // The message goes in as an argument to "%s", so a percent sign in the node's text is not taken
  // as a format directive.
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", duk_get_string(ctx, -1));
  return duk_throw(ctx);
}

// Printed form of the value on top of the stack: strings as JSON strings, objects as indented JSON.
std::string show(duk_context* ctx) {
  if (duk_is_undefined(ctx, -1)) return "undefined";
  if (duk_is_null(ctx, -1)) return "null";
  if (duk_is_string(ctx, -1)) {
    // In JSON's form: a value holding quotes, backslashes or line breaks still reads back as one string.
    duk_dup(ctx, -1);
    // Encoding replaces the stack slot in place, hence the duplicate: the caller's value stays on
    // top once the copy is popped.
    const char* j = duk_json_encode(ctx, -1);
    std::string s = j ? j : "\"\"";
    duk_pop(ctx);
    return s;
  }
  if (duk_is_function(ctx, -1)) return duk_safe_to_string(ctx, -1);
  if (duk_is_object(ctx, -1)) {
    duk_dup(ctx, -1);
    const char* j = duk_json_encode(ctx, -1);
    std::string s = j ? j : "";
    duk_pop(ctx);
    // Re-encode with indentation through JSON.stringify(v, null, 2).
    duk_get_global_string(ctx, "JSON");
    duk_get_prop_string(ctx, -1, "stringify");
    // The stack is now value, JSON, stringify, so -3 is the value. The call consumes the function
    // and its three arguments and leaves one result, and popping two then removes that result and
    // JSON. If stringify fails, the compact text in s stands.
    duk_dup(ctx, -3);
    duk_push_null(ctx);
    duk_push_int(ctx, 2);
    if (duk_pcall(ctx, 3) == DUK_EXEC_SUCCESS && duk_is_string(ctx, -1)) s = duk_get_string(ctx, -1);
    duk_pop_2(ctx);
    return s;
  }
  return duk_safe_to_string(ctx, -1);
}

// Text of the thrown value on top of the stack, which stays there for the caller to pop. A script
// may throw anything: an Error gives its message, while throw 5 gives "5".
std::string errorText(duk_context* ctx) {
  if (duk_is_error(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "message");
    std::string m = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return m;
  }
  return duk_safe_to_string(ctx, -1);
}

}  // namespace

// Matches anywhere in the line, so a call nested in a larger statement is caught too, and
// "personal.sign" also covers longer names that begin with it.
bool mayKeepInHistory(const std::string& line) {
  static const char* kSecretCalls[] = {"personal.newAccount", "personal.unlockAccount", "personal.importRawKey",
                                       "personal.sendTransaction", "personal.sign", "personal.openWallet",
                                       "personal_newAccount", "personal_unlockAccount", "personal_importRawKey",
                                       "personal_sendTransaction", "personal_sign"};
  for (auto* c : kSecretCalls)
    if (line.find(c) != std::string::npos) return false;
  return true;
}

Console::Console(Config cfg) : impl_(std::make_unique<Impl>()) { impl_->cfg = std::move(cfg); }

Console::~Console() { stop(); }

Result<std::unique_ptr<Console>> Console::create(Config cfg) {
  if (!cfg.client) return fail("console needs an RPC client");
  std::unique_ptr<Console> c(new Console(std::move(cfg)));
  auto* ctx = duk_create_heap_default();
  if (!ctx) return fail("cannot create the JavaScript runtime");
  // Stored before any further step, so that an early return destroys the heap through the
  // console's destructor.
  c->impl_->ctx = ctx;
  duk_push_global_stash(ctx);
  duk_push_pointer(ctx, c->impl_->cfg.client.get());
  duk_put_prop_string(ctx, -2, "\xff" "client");
  duk_pop(ctx);
  duk_push_c_function(ctx, rpcCall, 2);
  duk_put_global_string(ctx, "__rpc");
  if (duk_peval_string(ctx, kPrelude) != 0) {
    // Copied out first, because returning destroys c and with it the heap that holds the error.
    std::string e = errorText(ctx);
    return fail("console prelude failed: " + e);
  }
  duk_pop(ctx);
  return c;
}

// A protected evaluation leaves exactly one value, result or error, and each path pops it, so the
// stack does not grow from one statement to the next.
Result<std::string> Console::eval(const std::string& statement) {
  auto* ctx = impl_->ctx;
  if (!ctx) return fail("console stopped");
  if (duk_peval_lstring(ctx, statement.data(), statement.size()) != 0) {
    std::string e = errorText(ctx);
    duk_pop(ctx);
    return fail(e);
  }
  std::string s = show(ctx);
  duk_pop(ctx);
  return s;
}

bool Console::evaluate(const std::string& statement) {
  auto r = eval(statement);
  if (!r) {
    impl_->out() << "Error: " << r.error().message << "\n";
    return false;
  }
  impl_->out() << *r << "\n";
  return true;
}

// The whole file is evaluated as one program; its final value is dropped and only an error is
// reported.
Result<void> Console::execute(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return fail("cannot read " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = eval(ss.str());
  if (!r) return std::unexpected(r.error());
  return {};
}

void Console::welcome() {
  auto& o = impl_->out();
  o << "Welcome to the JavaScript console!\n\n";
  auto line = [&](const char* label, const std::string& expr) {
    auto r = eval(expr);
    if (r) {
      std::string v = *r;
      // eval shows strings as JSON, so the outer quotes are cut here: "abc" with its quotes is 5
      // characters, and substr(1, 3) leaves abc. Numbers pass unchanged.
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      o << label << v << "\n";
    }
  };
  line("instance: ", "web3.version.node");
  line("coinbase: ", "eth.coinbase");
  line("at block: ", "eth.blockNumber");
  if (!impl_->cfg.dataDir.empty()) o << " datadir: " << impl_->cfg.dataDir.string() << "\n";
  auto mods = impl_->cfg.client->call("rpc_modules", {});
  if (mods) {
    auto members = rpc::splitObject(*mods);
    if (members) {
      o << " modules:";
      for (auto& [k, v] : *members) o << " " << k << ":" << rpc::unquote(v).value_or("");
      o << "\n";
    }
  }
  o << "\nTo exit, press ctrl-d or type exit\n";
}

void Console::interactive() {
  std::string history = impl_->cfg.dataDir.empty() ? "" : (impl_->cfg.dataDir / "history").string();
  if (!history.empty()) read_history(history.c_str());
  for (;;) {
    char* line = readline(impl_->cfg.prompt.c_str());
    // readline returns null at end of input, which is how ctrl-d leaves the loop and still reaches
    // the history write below.
    if (!line) break;
    std::string s(line);
    free(line);
    auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    if (s.substr(first) == "exit") break;
    if (!mayKeepInHistory(s)) {
      // Statements that carry passphrases are not kept.
    } else {
      add_history(s.c_str());
    }
    evaluate(s);
    impl_->out().flush();
  }
  if (!history.empty()) write_history(history.c_str());
}

// May be called repeatedly: the cleared pointer makes a second call, such as the destructor's, do
// nothing.
void Console::stop() {
  if (impl_ && impl_->ctx) {
    duk_destroy_heap(impl_->ctx);
    impl_->ctx = nullptr;
  }
}

}  // namespace eth::console
