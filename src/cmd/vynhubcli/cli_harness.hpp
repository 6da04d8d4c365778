#pragma once
// Test support for the programs of the system (vynhubcli's tests and the standard-client tests): a sandbox
// with its own home folder in which a program runs as a child process (environment cleared of settings,
// standard input given), a development node (vynhubd start dev on free ports) with a content space deployed
// as a suite's shared fixture, and a fake daemon that answers JSON-RPC posts with set replies (or passes
// them on to a real node) and keeps what it was asked. Sandbox::cli is there when VYNHUBCLI names the tool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/net/http_client.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/json_scan.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/format/id/id.hpp"
#include "src/server/dev.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/trans_man.hpp"
#include "tests/chainsim/space.hpp"
#include "tests/fakes/http_server.hpp"
#include "tests/fakes/rpc_proxy.hpp"

extern char** environ;

namespace vyn::cmd::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Run {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/vynhubcli-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(home());
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  fs::path home() const { return root_ / "home"; }
  const fs::path& root() const { return root_; }
  fs::path file(const std::string& name, const std::string& content) const {
    fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::map<std::string, std::string> env;

  // The environment of a child: this process's without any setting of either program, HOME and env applied.
  std::vector<std::string> childEnv() const {
    static const char* kDrop[] = {"ADMIN_", "JWT_", "ACCESS_", "GET_COMMIT_", "DELETE_", "PENDING_COMMIT_WATCHER_",
                                  "NFT_", "TENANT_", "NODE_", "SVC_CONFIG_", "HDWALLET_", "GENESIS_", "HOME=",
                                  "VERBOSITY=", "LOG_FILE=", "APPEND_SIG=", "SERVER_PACKING=", "SCRYPTN_LIGHT=",
                                  "OUTPUT_FILE=", "FORMAT=", "BATCH_SIZE=", "ENC_BLOCK="};
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool drop = false;
      for (const char* p : kDrop) drop = drop || v.rfind(p, 0) == 0;
      if (!drop) out.push_back(v);
    }
    out.push_back("HOME=" + home().string());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  pid_t spawn(const std::string& bin, const std::vector<std::string>& args, int in, int out, int err) const {
    auto envs = childEnv();
    std::vector<std::string> argStore = args;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv, envp;
      std::string b = bin;
      argv.push_back(b.data());
      for (auto& a : argStore) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::chdir(root_.c_str());
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs a program to its end with the given standard input.
  Run run(const std::string& bin, const std::vector<std::string>& args, const std::string& input = "") const {
    static std::atomic<int> seq{0};
    int n = seq++;
    fs::path i = root_ / ("in" + std::to_string(n)), o = root_ / ("out" + std::to_string(n)),
             e = root_ / ("err" + std::to_string(n));
    std::ofstream(i, std::ios::binary) << input;
    int fi = ::open(i.c_str(), O_RDONLY), fo = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
        fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = spawn(bin, args, fi, fo, fe);
    ::close(fi);
    ::close(fo);
    ::close(fe);
    int st = 0;
    ::waitpid(pid, &st, 0);
    Run r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(o);
    r.err = slurp(e);
    return r;
  }
#ifdef VYNHUBCLI
  // Runs vynhubcli to its end with the given standard input.
  Run cli(const std::vector<std::string>& args, const std::string& input = "") const { return run(VYNHUBCLI, args, input); }
#endif

 private:
  fs::path root_;
};

// vynhubd start dev on free ports in its own data folder.
class DevNode {
 public:
  explicit DevNode(const Sandbox& sb) {
    fs::create_directories(sb.root() / "node");
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    int devnull = ::open("/dev/null", O_RDWR);
    pid_ = sb.spawn(VYNHUBD,
                    {"--datadir", (sb.root() / "node").string(), "--verbosity", "2", "start", "dev", "--port", "0",
                     "--vynport", "0", "--rpcport", "0", "--ipcenable",
                     // Estimates of large batches and their transactions may take seconds in a sanitizer build
                     // on a loaded machine: the node's own limits are not what these tests measure.
                     "--rpc-call-timeout", "60s", "--miner-tx-timeout", "60s"},
                    devnull, p[1], devnull);
    ::close(p[1]);
    ::close(devnull);
    fd_ = p[0];
    url_ = await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
    ipc_ = await(std::regex("IPC: +(/\\S+)"));
  }
  ~DevNode() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      auto until = std::chrono::steady_clock::now() + 30s;
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    ::close(fd_);
  }
  const std::string& url() const { return url_; }
  const std::string& ipc() const { return ipc_; }

 private:
  std::string await(const std::regex& re) {
    auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      if (std::regex_search(out_, m, re)) return m[1].str();
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      out_.append(buf, size_t(n));
    }
    return "";
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_, url_, ipc_;
};

// The development accounts (funded in the development genesis).
inline eth::PrivateKey devKey(size_t i) { return *eth::PrivateKey::fromHex(server::dev::kAccounts[i].key); }
inline std::string devKeyHex(size_t i) { return std::string(server::dev::kAccounts[i].key); }
inline eth::Address devAddress(size_t i) { return eth::HexToAddress(server::dev::kAccounts[i].address); }

// A transaction manager of a development account on the node.
inline server::trans::TransManPtr devManager(const std::string& url, size_t account) {
  auto tm = server::trans::TransactionManager::MakeTransMan(
      server::trans::DialMaker(url), server::trans::NewKeyedTransactor(devKey(account), 955101));
  EXPECT_TRUE(tm) << (tm ? "" : tm.error()->Message());
  if (!tm) return nullptr;
  server::trans::WaitOptions w;
  w.poll = 20ms;
  (*tm)->SetWaitOptions(w);
  return *tm;
}

// One JSON-RPC call to a node: the raw result or "error: <message>".
inline std::string rpc(const std::string& url, const std::string& method, const std::vector<std::string>& params = {}) {
  auto c = eth::rpc::dialHttp(url);
  if (!c) return "error: " + c.error().message;
  auto r = (*c)->call(method, params);
  (*c)->close();
  return r ? *r : "error: " + r.error().message;
}

// The proxy of tests/fakes/rpc_proxy in front of a node: every request is posted on to it as it came (set its
// mode to lose answers).
inline std::unique_ptr<tests::fakes::RpcProxy> proxyTo(const std::string& upstream) {
  auto p = std::make_unique<tests::fakes::RpcProxy>([upstream](const std::string& body) {
    eth::net::Request req{.method = "POST", .url = upstream, .headers = {"Content-Type: application/json"}, .body = body};
    req.timeout = 60s;
    auto reply = eth::net::fetch(req);
    if (reply) return reply->body;
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":)" + eth::rpc::quote("proxy: " + reply.error().text) + "}}";
  });
  EXPECT_EQ(p->Start(), "");
  return p;
}

// Waits (bounded) until the node has mined the transaction; its receipt's raw JSON, or "" at the deadline.
inline std::string awaitReceipt(const std::string& url, const std::string& hash) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    std::string r = rpc(url, "eth_getTransactionReceipt", {"\"" + hash + "\""});
    if (r.starts_with("{")) return r;
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// A development node shared by the tests of a suite, its development account 0 as owner_ and, unless the
// suite's SetUpTestSuite says otherwise, a content space with two content objects. A suite with more to set
// up calls StartNode (and DeploySpace) from its own SetUpTestSuite, then StopNode from its TearDownTestSuite
// after its own parts. Suites run one after another, so they share these members.
class DevNodeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartNode();
    DeploySpace(2);
  }
  static void TearDownTestSuite() { StopNode(); }
  void SetUp() override {
    if (!space_) GTEST_SKIP() << "no content space";
  }

  // env: settings of the node given to it in its environment (SVC_CONFIG_FABRIC_URL...).
  static void StartNode(std::map<std::string, std::string> env = {}) {
    sb_ = new Sandbox;
    sb_->env = std::move(env);
    node_ = new DevNode(*sb_);
    sb_->env.clear();
    ASSERT_FALSE(node_->url().empty()) << "the development node did not start";
    owner_ = devManager(node_->url(), 0);
  }
  static void DeploySpace(size_t contents) {
    ASSERT_TRUE(owner_);
    auto s = tests::chainsim::DeployContentSpace(*owner_, contents);
    ASSERT_TRUE(s) << s.error()->Message();
    space_ = new tests::chainsim::ContentSpace(*s);
  }
  static void StopNode() {
    if (owner_) owner_->Close();
    owner_.reset();
    delete space_;
    space_ = nullptr;
    delete node_;
    node_ = nullptr;
    delete sb_;
    sb_ = nullptr;
  }

  // A content node of the space: the development account gets an access wallet in it.
  static void addContentNode(size_t account) {
    auto node = devManager(url(), account);
    ASSERT_TRUE(node);
    {
      auto client = node->MakeClient();
      server::trans::ClientCloser closer(*client);
      auto sp = contracts::build::NewBaseContentSpace(space_->space, *client);
      ASSERT_TRUE(node->ExecWaitTrans([&](const auto& o) { return sp->CreateAccessWallet(o); }, true));
    }
    node->Close();
  }

  static std::string url() { return node_->url(); }
  static format::id::ID spaceId() { return format::id::NewID(format::id::QSpace, space_->space.view()); }
  static uint64_t nonce(size_t account) {
    std::string raw = rpc(url(), "eth_getTransactionCount", {"\"" + eth::toHex0x(devAddress(account).view()) + "\"", "\"latest\""});
    return std::stoull(raw.substr(1, raw.size() - 2), nullptr, 16);
  }

  inline static Sandbox* sb_ = nullptr;
  inline static DevNode* node_ = nullptr;
  inline static server::trans::TransManPtr owner_;
  inline static tests::chainsim::ContentSpace* space_ = nullptr;
};

// A daemon on a loopback port. Methods with a set reply get it (a whole HTTP answer); the others are
// passed on to the node at `upstream` when there is one, else answered with a JSON-RPC error.
class FakeDaemon {
 public:
  struct Seen {
    std::string method;
    std::vector<std::string> params;  // raw JSON texts
    std::string body;
  };

  explicit FakeDaemon(std::string upstream = "") : upstream_(std::move(upstream)) {
    srv_ = std::make_unique<tests::fakes::HttpServer>([this](const tests::fakes::HttpRequest& r) { return handle(r); });
    EXPECT_EQ(srv_->Start(), "");
  }
  std::string url() const { return srv_->BaseUrl(); }

  void reply(const std::string& method, tests::fakes::HttpResponse resp) {
    std::lock_guard lk(mu_);
    replies_[method] = std::move(resp);
  }
  // The method is passed on to the node as ever, but the node's answer is lost: the caller gets what the
  // mode gives (tests/fakes/rpc_proxy: a 502, a closed connection, a JSON-RPC error object).
  void loseAnswers(const std::string& method, tests::fakes::LoseAnswer mode = tests::fakes::LoseAnswer::BadGateway) {
    std::lock_guard lk(mu_);
    lose_[method] = mode;
  }
  // The method is answered as without a set reply again.
  void clear(const std::string& method) {
    std::lock_guard lk(mu_);
    replies_.erase(method);
  }
  // A JSON-RPC answer with the raw result.
  void result(const std::string& method, const std::string& raw) {
    reply(method, json(R"({"jsonrpc":"2.0","id":1,"result":)" + raw + "}"));
  }
  // An HTTP answer with a JSON body.
  static tests::fakes::HttpResponse json(std::string body, int status = 200) {
    return {status, "application/json", std::move(body), {}};
  }
  std::vector<Seen> seen(const std::string& method = "") const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (method.empty() || s.method == method) out.push_back(s);
    return out;
  }

 private:
  tests::fakes::HttpResponse handle(const tests::fakes::HttpRequest& r) {
    Seen s;
    s.body = r.body;
    if (auto m = eth::rpc::splitObject(r.body))
      for (auto& [k, v] : *m) {
        if (k == "method") s.method = eth::rpc::unquote(v).value_or("");
        if (k == "params")
          if (auto items = eth::rpc::splitArray(eth::rpc::trim(v)))
            for (auto item : *items) s.params.emplace_back(eth::rpc::trim(item));
      }
    std::optional<tests::fakes::HttpResponse> set;
    std::optional<tests::fakes::LoseAnswer> lose;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      if (auto it = replies_.find(s.method); it != replies_.end()) set = it->second;
      if (auto it = lose_.find(s.method); it != lose_.end()) lose = it->second;
    }
    if (set) return *set;
    if (upstream_.empty())
      return json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"the method )" + s.method +
                  R"( does not exist/is not available"}})");
    auto c = eth::rpc::dialHttp(upstream_);
    auto res = c ? (*c)->call(s.method, s.params) : eth::Result<std::string>(std::unexpected(c.error()));
    if (c) (*c)->close();
    if (lose) return tests::fakes::LostAnswerReply(*lose, r.body);
    if (!res)
      return json(R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(res.error().code) + R"(,"message":)" +
                  eth::rpc::quote(res.error().message) + "}}");
    return json(R"({"jsonrpc":"2.0","id":1,"result":)" + *res + "}");
  }

  std::string upstream_;
  std::unique_ptr<tests::fakes::HttpServer> srv_;
  mutable std::mutex mu_;
  std::map<std::string, tests::fakes::HttpResponse> replies_;
  std::map<std::string, tests::fakes::LoseAnswer> lose_;
  std::vector<Seen> seen_;
};

}  // namespace vyn::cmd::testing
