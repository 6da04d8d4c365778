/*
 * Sends JSON-RPC requests over a message stream and hands each answer to the caller waiting for
 * it. A call registers a Pending under a fresh id, writes the request and blocks; onMessage later
 * finds that entry by id and wakes the caller. Notifications take another path, through a queue in
 * each Sub that one thread at a time drains into the handler. The client's mu_ guards the tables
 * of waiting calls, subscriptions and early notifications along with the closed state, and it is
 * released before any handler runs. Closing empties the tables, wakes the waiting callers and
 * fails the subscriptions.
 */
#include "eth/rpc/client.hpp"

#include <condition_variable>
#include <deque>
#include <map>

#include "eth/common/deadline_timer.hpp"
#include "eth/common/hex.hpp"
#include "eth/net/http_client.hpp"
#include "eth/rpc/stream_client.hpp"

namespace eth::rpc {

Result<std::string> parseResponse(std::string_view text) {
  auto members = splitObject(text);
  if (!members) return fail(ErrorKind::InvalidResponse, "invalid JSON-RPC response");
  std::string_view result, error;
  bool hasResult = false;
  for (auto& [k, v] : *members) {
    if (k == "result") result = v, hasResult = true;
    else if (k == "error") error = v;
  }
  // A non-null error wins over a result in the same object, while "error":null counts as no error.
  if (!error.empty() && !isNull(error)) {
    auto em = splitObject(error);
    if (!em) return fail(ErrorKind::InvalidResponse, "invalid JSON-RPC error");
    Error e;
    for (auto& [k, v] : *em) {
      // A code, message or data that does not decode leaves the Error's default in place; the
      // answer still counts as an error.
      if (k == "code") {
        auto c = Param<int64_t>::decode(v);
        if (c) e.code = int(*c);
      } else if (k == "message") {
        if (auto m = unquote(v)) e.message = *m;
      } else if (k == "data") {
        if (auto s = unquote(v); s && s->rfind("0x", 0) == 0) {
          if (auto b = fromHex(s->substr(2))) e.data = *b;
        }
      }
    }
    return std::unexpected(e);
  }
  if (!hasResult) return fail(ErrorKind::InvalidResponse, "invalid JSON-RPC response: no result");
  return std::string(result);
}

// Only the method is quoted here. Each parameter goes in unchanged and must already be JSON text,
// so a string needs its own quotes: the parameters "a" (with quotes) and 1 give "params":["a",1].
std::string requestText(uint64_t id, const std::string& method, const std::vector<std::string>& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" + quote(method) + ",\"params\":[";
  for (size_t i = 0; i < params.size(); ++i) out += (i ? "," : "") + params[i];
  return out + "]}";
}

// ---- stream client (WebSocket, IPC, in-process) ----

struct StreamClient::Sub : ClientSubscription {
  std::string subId;
  std::string ns;
  // Weak, so that a subscription kept by its user does not keep the client and its connection
  // alive.
  std::weak_ptr<StreamClient> client;
  std::function<void(const std::string&)> onNotify;
  std::function<void(const Error&)> onError;
  std::recursive_mutex mu;  // held while delivering, so unsubscribe waits for a delivery in progress
  // Guarded by mu. Whichever of unsubscribe and failWith sets it first wins: no onNotify starts
  // afterwards, and onError runs at most once.
  bool done = false;
  // Notifications not yet handed to onNotify. One thread at a time drains them, in arrival order: the
  // subscriber's thread for those that came before the answer to subscribe, and whichever thread finds the
  // queue idle afterwards; the others only append.
  std::mutex qmu;
  std::deque<std::string> queue;
  bool draining = false;
  const std::string& id() const override { return subId; }
  void unsubscribe() override {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
    }
    // mu is free by now. Were it held during the call, a reader thread delivering a notification
    // would block on it and could not read the answer this call waits for.
    if (auto c = client.lock()) {
      c->forget(subId);
      (void)c->call(ns + "_unsubscribe", {quote(subId)});
    }
  }
  void deliver(std::string r) {
    {
      std::lock_guard lk(qmu);
      queue.push_back(std::move(r));
      if (draining) return;
      draining = true;
    }
    drain();
  }
  void drain() {
    for (;;) {
      std::string next;
      {
        std::lock_guard lk(qmu);
        // Finding the queue empty and clearing draining happen under one lock. With a gap between
        // them, another thread could append, see draining still set and leave, and its
        // notification would sit there until the next one came.
        if (queue.empty()) {
          draining = false;
          return;
        }
        next = std::move(queue.front());
        queue.pop_front();
      }
      // qmu is released before the handler runs, so other threads can append during a slow
      // onNotify. After unsubscribe the loop still empties the queue but drops what it takes.
      std::lock_guard lk(mu);
      if (!done && onNotify) onNotify(next);
    }
  }
  void failWith(const Error& e) {
    std::function<void(const Error&)> f;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      f = onError;
    }
    // Called with mu released, on a copy taken under it, so a slow error handler does not block
    // unsubscribe on another thread.
    if (f) f(e);
  }
};

struct StreamClient::Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  // Stays empty when the connection closes: onClosed sets ready alone, and onMessage discards
  // empty messages, so ready with no text can only mean closed.
  std::string text;
};

Result<std::string> StreamClient::roundTrip(uint64_t id, std::string text) {
  // Shared, because resolve may have taken the entry out just as this wait times out and then
  // still writes into it.
  auto p = std::make_shared<Pending>();
  {
    std::lock_guard lk(mu_);
    // The test and the insertion share one hold of mu_, as do the closing and the swap in
    // onClosed; no entry can slip in after the swap and wait with nobody to wake it.
    if (closed_) return fail(closeReason_);
    pending_[id] = p;
  }
  // The entry must be registered before this: the in-process client answers inside write, and a
  // reader thread may receive the answer before write returns.
  if (auto ok = write(std::move(text)); !ok) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return std::unexpected(ok.error());
  }
  // An answer within the process's call limit, or the unit's when the call is made inside one and that is
  // sooner, or a clear error (a later answer to the id is dropped). An aborted unit ends the wait at once.
  using Clock = DeadlineTimer::Clock;
  const auto start = Clock::now();
  const auto until = std::min(start + net::callTimeout(), eth::unitDeadline());
  std::unique_lock lk(p->mu);
  if (!eth::waitInUnit(p->cv, lk, until, [&] { return p->ready; })) {
    lk.unlock();
    {
      std::lock_guard l(mu_);
      pending_.erase(id);
    }
    // The request was handed to the connection: the other side may act on it whatever this wait becomes.
    const auto unanswered = [](ErrorKind k, std::string text) {
      Error e(k, std::move(text));
      e.delivery = Delivery::Unanswered;
      return std::unexpected(std::move(e));
    };
    if (eth::unitAborted() && Clock::now() < until) return unanswered(ErrorKind::Stopped, "call aborted before its answer");
    // Rounded up to whole milliseconds: a wait of 4999.3 ms is reported as 5000.
    const auto waited = std::chrono::ceil<std::chrono::milliseconds>(until - start);
    return unanswered(ErrorKind::Timeout, "no answer within " + std::to_string(waited.count()) + " ms");
  }
  // Woken by onClosed, which stored closeReason_ before it set ready.
  if (p->text.empty()) {
    std::lock_guard l(mu_);
    Error e(closeReason_);
    e.delivery = Delivery::Unanswered;
    return std::unexpected(std::move(e));
  }
  return p->text;
}

Result<std::string> StreamClient::call(const std::string& method, const std::vector<std::string>& params) {
  uint64_t id = nextId_.fetch_add(1);
  auto resp = roundTrip(id, requestText(id, method, params));
  if (!resp) return std::unexpected(resp.error());
  return parseResponse(*resp);
}

std::string batchText(uint64_t firstId, const std::vector<BatchElem>& batch) {
  std::string text = "[";
  for (size_t i = 0; i < batch.size(); ++i) text += (i ? "," : "") + requestText(firstId + i, batch[i].method, batch[i].params);
  return text + "]";
}

Result<void> fillBatch(uint64_t firstId, std::string_view response, std::vector<BatchElem>& batch) {
  auto items = splitArray(response);
  if (!items) {
    // A batch refused as a whole comes back as one error object.
    auto r = parseResponse(response);
    if (!r) return std::unexpected(r.error());
    return fail("invalid batch response");
  }
  // Each element starts as missing, so one the server left out ends with its own error while the
  // batch as a whole succeeds.
  for (auto& e : batch) e.result = fail("missing response in batch");
  for (auto item : *items) {
    auto members = splitObject(item);
    if (!members) continue;
    for (auto& [k, v] : *members) {
      if (k != "id") continue;
      auto id = Param<uint64_t>::decode(v);
      // Answers may come in any order; the id gives the place. With firstId 10 and three elements,
      // id 12 fills batch[2] and id 13 is ignored. The lower bound is tested first because the
      // unsigned subtraction would wrap for a smaller id.
      if (id && *id >= firstId && *id - firstId < batch.size()) batch[*id - firstId].result = parseResponse(item);
    }
  }
  return {};
}

Result<void> StreamClient::batchCall(std::vector<BatchElem>& batch) {
  // An empty batch must stop here: reserving zero ids would yield an id that the next call also
  // gets.
  if (batch.empty()) return {};
  // Reserves one id per element: three elements starting at 10 use 10 to 12, and the next call
  // gets 13.
  uint64_t first = nextId_.fetch_add(batch.size());
  // The batch answer is one array: wait for it under the first id.
  auto resp = roundTrip(first, batchText(first, batch));
  if (!resp) return std::unexpected(resp.error());
  return fillBatch(first, *resp, batch);
}

Result<std::shared_ptr<ClientSubscription>> StreamClient::subscribe(const std::string& ns, const std::vector<std::string>& params,
                                                                    std::function<void(const std::string&)> onNotify,
                                                                    std::function<void(const Error&)> onError) {
  auto r = call(ns + "_subscribe", params);
  if (!r) return std::unexpected(r.error());
  auto id = unquote(*r);
  if (!id) return fail("invalid subscription id");
  auto s = std::make_shared<Sub>();
  s->subId = *id;
  s->ns = ns;
  s->client = weak_from_this();
  s->onNotify = std::move(onNotify);
  s->onError = std::move(onError);
  // Notifications that arrived before the answer go first; those arriving meanwhile queue up behind them.
  s->draining = true;
  {
    // Publishing the subscription and taking its early notifications are one step under mu_.
    // onMessage looks up under the same lock, so a notification lands either in early_ before this
    // or in the queue after it, and none is lost or overtakes another.
    std::lock_guard lk(mu_);
    subs_[*id] = s;
    if (auto it = early_.find(*id); it != early_.end()) {
      std::lock_guard qlk(s->qmu);
      for (auto& e : it->second) s->queue.push_back(std::move(e));
      early_.erase(it);
    }
  }
  // Runs onNotify on the subscriber's thread, so the handler can be called before subscribe has
  // returned the subscription.
  s->drain();
  return std::shared_ptr<ClientSubscription>(s);
}

void StreamClient::forget(const std::string& subId) {
  std::lock_guard lk(mu_);
  subs_.erase(subId);
}

void StreamClient::onMessage(std::string_view text) {
  text = trim(text);
  if (text.empty()) return;
  if (text.front() == '[') {
    // A batch answer: route it by its first element's id.
    auto items = splitArray(text);
    // Takes the smallest id in the array, since batchCall waits under the first id it reserved:
    // answers 12, 10, 11 resolve 10. With no readable id the value stays at the maximum.
    uint64_t minId = UINT64_MAX;
    if (items)
      for (auto item : *items)
        if (auto m = splitObject(item))
          for (auto& [k, v] : *m)
            if (k == "id")
              if (auto id = Param<uint64_t>::decode(v)) minId = std::min(minId, *id);
    resolve(minId, std::string(text));
    return;
  }
  auto members = splitObject(text);
  if (!members) return;
  std::string_view id, params;
  std::string method;
  for (auto& [k, v] : *members) {
    if (k == "id") id = v;
    else if (k == "method") method = unquote(v).value_or("");
    else if (k == "params") params = v;
  }
  if (!method.empty() && method.ends_with("_subscription")) {
    auto pm = splitObject(params);
    if (!pm) return;
    std::string subId;
    std::string_view result;
    for (auto& [k, v] : *pm) {
      if (k == "subscription") subId = unquote(v).value_or("");
      else if (k == "result") result = v;
    }
    std::shared_ptr<Sub> s;
    {
      std::lock_guard lk(mu_);
      auto it = subs_.find(subId);
      // Holds at most 1000 unknown subscription ids; once that many are waiting, a notification
      // for an unregistered id is dropped.
      if (it != subs_.end()) s = it->second;
      else if (early_.size() < 1000) early_[subId].emplace_back(result);  // answer to subscribe not seen yet
    }
    // Delivered with mu_ released, as a handler that calls back into the client takes mu_ itself.
    if (s) s->deliver(std::string(result));
    return;
  }
  if (auto n = Param<uint64_t>::decode(id)) resolve(*n, std::string(text));
}

void StreamClient::resolve(uint64_t id, std::string text) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    p = it->second;
    // Erased as it is taken, so a second answer with the same id finds nothing.
    pending_.erase(it);
  }
  std::lock_guard lk(p->mu);
  p->text = std::move(text);
  p->ready = true;
  p->cv.notify_all();
}

void StreamClient::onClosed(const std::string& reason) {
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  std::map<std::string, std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    closeReason_ = reason;
    // Both tables are moved out so that waking callers and running error handlers happen without
    // mu_. Only the first close gets here, so its reason is the one kept.
    pending.swap(pending_);
    subs.swap(subs_);
  }
  for (auto& [id, p] : pending) {
    std::lock_guard lk(p->mu);
    p->ready = true;
    p->cv.notify_all();
  }
  for (auto& [id, s] : subs) s->failWith(Error(reason));
}

// ---- clients that read a connection ----

std::shared_ptr<ReaderClient> ReaderClient::start(std::shared_ptr<StreamTransport> transport) {
  std::shared_ptr<ReaderClient> c(new ReaderClient(transport));
  // close() takes reader_ out under this same lock, so it cannot meet a half-assigned thread. The
  // thread is given only a weak reference; a strong one would keep the client alive as long as its
  // connection.
  std::lock_guard lk(c->mu_);
  c->reader_ = std::thread(&ReaderClient::readLoop, std::move(transport), std::weak_ptr<ReaderClient>(c));
  return c;
}

ReaderClient::~ReaderClient() { close(); }

void ReaderClient::readLoop(std::shared_ptr<StreamTransport> t, std::weak_ptr<ReaderClient> client) {
  // Each message holds the client only while it is handed over: when that was the last reference, the
  // client goes here, on this thread, and the transport (held by this thread) stays until run() returns.
  std::string reason = t->run([&client](std::string_view message) {
    if (auto c = client.lock()) c->onMessage(message);
  });
  if (auto c = client.lock()) c->onClosed(reason);
}

void ReaderClient::close() {
  if (closing_.exchange(true)) return;
  // Comes before the interrupt so that waiting callers see this reason; the onClosed that readLoop
  // makes when run() ends then returns at once.
  onClosed("client is closed");
  t_->interrupt();
  std::thread reader;
  {
    std::lock_guard lk(mu_);
    reader = std::move(reader_);
  }
  // The thread was moved out under mu_ but is joined without it, since the reader may need mu_ to
  // finish its last message.
  if (!reader.joinable()) return;
  // A thread cannot join itself. This happens when readLoop held the last reference, so that the
  // destructor runs on the reader.
  if (reader.get_id() == std::this_thread::get_id()) {
    reader.detach();  // closing from a handler on the reader: it ends by itself and touches no client
  } else {
    reader.join();
  }
}

// ---- in-process ----

namespace {

// Serves requests on the caller's own thread: write runs the server and feeds the reply straight
// to onMessage, so a direct answer is ready before roundTrip starts to wait. The server reaches
// the client through Back, which holds it weakly and refuses messages once closed.
class InProcClient : public StreamClient {
 public:
  explicit InProcClient(std::shared_ptr<Server> s) : server_(std::move(s)) {}
  ~InProcClient() override { close(); }

  struct Back : Notifier {
    std::weak_ptr<InProcClient> c;
    std::atomic<bool> isClosed{false};
    bool send(std::string m) override {
      auto cl = c.lock();
      if (!cl || isClosed) return false;
      cl->onMessage(m);
      return true;
    }
    bool closed() const override { return isClosed; }
  };

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object; it must run before the first write.
  void init() {
    back_ = std::make_shared<Back>();
    back_->c = std::static_pointer_cast<InProcClient>(shared_from_this());
  }

  Result<void> write(std::string text) override {
    CallContext ctx;
    ctx.transport = Transport::InProc;
    ctx.notifier = back_;
    auto reply = server_->handle(text, ctx);
    if (!reply.empty()) onMessage(reply);
    ctx.activatePending();
    return {};
  }
  void close() override {
    // Does nothing if init never ran or on a second close. Setting isClosed first makes Back
    // refuse further messages while the server lets go of the connection.
    if (!back_ || back_->isClosed.exchange(true)) return;
    server_->connectionClosed(back_.get());
    onClosed("client is closed");
  }

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<Back> back_;
};

}  // namespace

std::shared_ptr<Client> dialInProc(std::shared_ptr<Server> server) {
  auto c = std::make_shared<InProcClient>(std::move(server));
  c->init();
  return c;
}

Result<std::shared_ptr<Client>> dial(const std::string& url) {
  auto scheme = url.find("://") == std::string::npos ? std::string() : url.substr(0, url.find("://"));
  if (scheme == "http" || scheme == "https") return dialHttp(url);
  if (scheme == "ws" || scheme == "wss") return dialWebSocket(url);
  // Must precede the test for an empty scheme, which would otherwise take "stdio" as an IPC path.
  if (url == "stdio") return dialStdio();
  if (scheme.empty()) return dialIpc(url);
  return fail("no known transport for URL scheme \"" + scheme + "\"");
}

}  // namespace eth::rpc
