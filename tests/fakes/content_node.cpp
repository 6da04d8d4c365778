/*
 * Serves a content API from memory: a client opens a draft, adds metadata and parts, finalizes it
 * into a version, publishes that and reads it back. Requests enter at Impl::handle, which holds mu
 * while it routes, logs and changes state, so the other methods of Impl expect mu to be held
 * already. route resolves the id in the path to a Target, checks the bearer token against that
 * object and then picks the operation. Tests can prepare content directly, and they can set a
 * fault, by method or through the /_fake routes, that spoils later replies.
 */
#include "tests/fakes/content_node.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <random>

#include "eth/common/keccak.hpp"
#include "src/client/auth/eth_auth_token.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/format/encryption/encryption.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/token/token.hpp"
#include "src/utc/utc.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::tests::fakes {
namespace {

using Json = nlohmann::ordered_json;
namespace id = format::id;
namespace at = format::authtoken;

// What a route demands of the bearer token; authorize turns it into the grant or the kind of token
// required.
enum class Access { Read, Write, Crypt };

// The metadata, parts and crypt items of a draft or a version.
struct State {
  // Starts as an empty object, so reading the root of untouched metadata gives {} and not null.
  Json meta = Json::object();
  std::vector<std::string> parts;  // part hashes in order
};

struct Version {
  std::string hash;
  State st;
  // Decides which version a bare content id stands for, see resolve.
  bool published = false;
};

struct Object {
  std::string lib, qid;
  // In order of creation, which resolve relies on to find the latest.
  std::vector<Version> versions;
  std::map<std::string, State> drafts;  // by write token
  // Keyed by item path. The items belong to the object, so all its versions and drafts share them.
  std::map<std::string, std::string> crypt;
};

// What a request names: the object, and the draft or version in it.
struct Target {
  // The pointers borrow from Impl::objects. They hold only under mu, and st and version only until
  // a version is added or the draft is erased.
  Object* obj = nullptr;
  // Null when a content id names an object that has no version yet.
  State* st = nullptr;
  Version* version = nullptr;  // none for a draft
  std::string wt;              // the draft's write token
};

HttpResponse jsonReply(int status, const Json& j) {
  return {status, "application/json", j.dump(), {}};
}

HttpResponse errorReply(int status, std::string_view op, std::string_view kind, std::string reason) {
  Json e = {{"op", op}, {"kind", kind}, {"reason", std::move(reason)}};
  return jsonReply(status, Json{{"errors", Json::array({e})}});
}

// One leading slash is skipped and other empty segments are kept: "/q/x" gives "q", "x", while
// "/q/x/" gives a third, empty one. route compares segment counts, so the two differ there.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  if (!path.empty() && path[0] == '/') start = 1;
  for (;;) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The non-empty segments from position i on.
std::vector<std::string> rest(const std::vector<std::string>& segs, size_t i) {
  // Together with join this gives an item one spelling: the segments of "a//b/" come out as "a/b".
  std::vector<std::string> out;
  for (; i < segs.size(); ++i)
    if (!segs[i].empty()) out.push_back(segs[i]);
  return out;
}

std::string join(const std::vector<std::string>& segs) {
  std::string out;
  for (auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

// Deep merge: objects merge member by member, anything else replaces.
void merge(Json& into, const Json& value) {
  if (into.is_object() && value.is_object()) {
    // into[k] creates a missing member as null, which the inner call then replaces. A null in the
    // value is stored, not taken as a removal: {"a":1,"b":2} merged with {"b":null} gives
    // {"a":1,"b":null}.
    for (auto& [k, v] : value.items()) merge(into[k], v);
    return;
  }
  into = value;
}

// Returns first and last byte, both inclusive, with -1 for an open end: "bytes=5-" gives (5, -1)
// and "bytes=0-99" gives (0, 99). A suffix range such as "bytes=-5", a reversed range and a list
// of ranges give nullopt.
std::optional<std::pair<int64_t, int64_t>> parseRange(std::string_view r) {
  if (!r.starts_with("bytes=")) return std::nullopt;
  r.remove_prefix(6);
  auto dash = r.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  int64_t a = 0, b = -1;
  auto fa = std::from_chars(r.data(), r.data() + dash, a);
  // from_chars stops quietly at the first character that is not a digit, so the end pointer is
  // compared too; otherwise "5x-9" would pass as 5.
  if (fa.ec != std::errc() || fa.ptr != r.data() + dash) return std::nullopt;
  if (dash + 1 < r.size()) {
    auto fb = std::from_chars(r.data() + dash + 1, r.data() + r.size(), b);
    if (fb.ec != std::errc() || fb.ptr != r.data() + r.size() || b < a) return std::nullopt;
  }
  return std::make_pair(a, b);
}

}  // namespace

struct ContentNode::Impl {
  Options opts;
  std::unique_ptr<HttpServer> server;
  mutable std::mutex mu;
  std::map<std::string, Object> objects;  // by qid text
  // Both maps are indexes into objects. Code that adds or removes a version or draft has to keep
  // them in step, or resolve no longer finds it.
  std::map<std::string, std::string> hashes, writeTokens;  // version hash / write token -> qid text
  // Shared by all objects. Drafts and versions hold only the hashes, so copying a State copies no
  // part bytes.
  std::map<std::string, std::string> parts;               // part hash -> bytes
  std::vector<Seen> seen;
  Fault fault = Fault::None;
  // The number of replies still to spoil; -1 means until the fault is changed.
  int faultTimes = -1;
  // Seeded afresh for each node, so version hashes and write tokens differ from run to run and
  // tests cannot hard-code them.
  std::mt19937_64 rng{std::random_device{}()};
  id::ID nodeId = id::NewID(id::QNode, eth::Bytes(20, 0x4e));

  eth::Bytes random(size_t n) {
    eth::Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  }

  // Finds or creates the object. The library is set only on creation, so a later call with another
  // lib keeps the first one.
  Object& object(const std::string& lib, const std::string& qid) {
    auto& o = objects[qid];
    if (o.qid.empty()) o.lib = lib, o.qid = qid;
    return o;
  }

  // Adds st as the object's newest version and returns its hash. Growing the vector can move the
  // versions, so a Target that points at one must not be used afterwards.
  std::string newVersion(Object& o, State st, bool published) {
    auto qid = id::Parse(o.qid);
    format::hash::Hash h;
    h.Type = {format::hash::Q, format::hash::Unencrypted};
    // The digest is made from random bytes and not from the content, so two versions with equal
    // metadata and parts still get different hashes.
    auto digest = eth::keccak256(eth::BytesView(random(32)));
    h.Digest.assign(digest.begin(), digest.end());
    // Has to be taken before st is moved into the version below.
    h.Size = int64_t(st.meta.dump().size());
    h.ID = qid ? id::NewID(id::Q, qid->Bytes()) : id::ID();
    Version v{h.String(), std::move(st), published};
    hashes[v.hash] = o.qid;
    o.versions.push_back(std::move(v));
    return o.versions.back().hash;
  }

  // Unlike a version's hash, this one comes from the bytes, so equal bytes under the same scheme
  // share one entry. The scheme only picks the hash type; the bytes are stored as they came.
  std::string newPart(std::string bytes, format::encryption::Scheme scheme) {
    format::hash::Hash h;
    h.Type = {format::hash::QPart, scheme == format::encryption::ClientGen ? format::hash::AES128AFGH
                                                                             : format::hash::Unencrypted};
    auto digest = eth::keccak256(eth::asBytes(bytes));
    h.Digest.assign(digest.begin(), digest.end());
    h.Size = int64_t(bytes.size());
    auto text = h.String();
    parts[text] = std::move(bytes);
    return text;
  }

  // Resolves a write token, version hash or qid.
  std::optional<Target> resolve(const std::string& ioh) {
    // Tries write tokens, then version hashes, then content ids. Only the first gives a Target
    // with wt set, and it leaves version null, which is how the operations tell a draft from a
    // version.
    if (auto it = writeTokens.find(ioh); it != writeTokens.end()) {
      auto& o = objects[it->second];
      auto d = o.drafts.find(ioh);
      if (d == o.drafts.end()) return std::nullopt;
      return Target{&o, &d->second, nullptr, ioh};
    }
    if (auto it = hashes.find(ioh); it != hashes.end()) {
      auto& o = objects[it->second];
      for (auto& v : o.versions)
        if (v.hash == ioh) return Target{&o, &v.st, &v, ""};
      return std::nullopt;
    }
    if (auto it = objects.find(ioh); it != objects.end()) {
      auto& o = it->second;
      // The last published version wins, and while none is published, simply the last. With A
      // published and B finalized after it but not published, the id stands for A until B is
      // published.
      Version* latest = nullptr;
      for (auto& v : o.versions)
        if (v.published || !latest || !latest->published) latest = &v;
      // The object may hold only crypt items or open drafts. It is still returned, without a
      // state, so that its crypt items can be read.
      if (!latest) return Target{&o, nullptr, nullptr, ""};
      return Target{&o, &latest->st, latest, ""};
    }
    return std::nullopt;
  }

  // ---- bearer tokens ----

  // None when the request may proceed, else the refusal. kind is set to what was presented.
  std::optional<HttpResponse> authorize(const HttpRequest& req, Access access, const std::string& lib,
                                        const std::string& qid, std::string& kind) {
    auto header = req.header("Authorization");
    if (header.empty()) {
      // Without requireAuth a missing header is accepted, but a token that is sent is still
      // checked.
      if (!opts.requireAuth) return std::nullopt;
      return errorReply(401, "authorize", "permission denied", "no bearer token");
    }
    if (!header.starts_with("Bearer ")) return errorReply(401, "authorize", "permission denied", "not a bearer token");
    std::string token = header.substr(7);
    auto refuse = [](std::string reason) { return errorReply(403, "authorize", "permission denied", std::move(reason)); };
    // The first three characters alone decide which of the two token formats is parsed.
    if (token.starts_with("eyJ")) {
      kind = "legacy";
      if (access == Access::Crypt) return refuse("legacy token not accepted for crypt items");
      auto t = client::auth::ParseBearer(token);
      if (!t) return refuse("invalid legacy token: " + t.error()->Message());
      if (t->Signature.empty() || t->EthAddr.empty()) return refuse("legacy token not signed");
      if (auto err = t->Verify()) return refuse("legacy token: " + err->Message());
      // For legacy tokens a transaction id takes the place of the update or create grant that an
      // access token needs for writing.
      if (access == Access::Write && t->EthTxID.empty()) return refuse("legacy token without transaction");
      if (!lib.empty() && t->QLibID.String() != lib) return refuse("legacy token for another library");
      return std::nullopt;
    }
    // Set before parsing, so the request log names the kind even when the token is refused.
    kind = "access";
    auto t = at::FromString(token);
    if (!t || !*t) return refuse("invalid access token" + (t ? std::string() : ": " + t.error()->Message()));
    auto& tok = **t;
    if (auto err = tok.Validate()) return refuse("access token: " + err->Message());
    if (!at::HasSig(tok.SigType)) return refuse("access token not signed");
    auto signer = tok.SignerAddress();
    if (!signer) return refuse("access token signature: " + signer.error()->Message());
    // With trustedKms set, the signature has to come from that address; otherwise it has to match
    // the address the token itself names.
    eth::Address expect = opts.trustedKms ? *opts.trustedKms : tok.EthAddr;
    if (*signer != expect) return refuse("access token signed by " + signer->hex() + ", not " + expect.hex());
    if (tok.Type == at::Types.StateChannel() && !tok.Expires.IsZero() && utc::Now().After(tok.Expires))
      return refuse("access token expired");
    // A token that carries no valid content or library id is not tied to one; the ids are compared
    // only when present.
    if (!qid.empty() && tok.QID.IsValid() && tok.QID.String() != qid) return refuse("access token for another content");
    if (!lib.empty() && tok.LID.IsValid() && tok.LID.String() != lib) return refuse("access token for another library");
    // The grant is compared exactly, so an update grant does not open crypt items.
    if (access == Access::Crypt && tok.Grant != at::Grants.ReadCrypt) return refuse("grant read-crypt required");
    if (access == Access::Write && tok.Grant != at::Grants.Update && tok.Grant != at::Grants.Create)
      return refuse("grant update or create required");
    return std::nullopt;
  }

  // ---- faults ----

  bool takeFault(std::initializer_list<Fault> kinds, Fault& which) {
    // kinds lists the faults that make sense at the place of the call, so a fault that does not
    // apply there is not used up. With faultTimes 2, the first match leaves 1, the second clears
    // the fault and the third call finds none; -1 is never counted down. which is set only when
    // true is returned.
    for (auto k : kinds) {
      if (fault != k || faultTimes == 0) continue;
      if (faultTimes > 0 && --faultTimes == 0) fault = Fault::None;
      which = k;
      return true;
    }
    return false;
  }

  // These faults replace the whole reply before the route is looked at, so the request changes no
  // content.
  std::optional<HttpResponse> statusFault() {
    Fault f;
    if (!takeFault({Fault::Redirect302, Fault::Conflict409, Fault::NoContent204, Fault::ErrorText500, Fault::BadJson}, f))
      return std::nullopt;
    switch (f) {
      case Fault::Redirect302:
        return HttpResponse{302, "", "", {{"Location", "/moved"}}};
      case Fault::Conflict409:
        return errorReply(409, "edit content", "item already exists", "conflicting edit in progress");
      case Fault::NoContent204:
        return HttpResponse{204, "", "", {}};
      case Fault::ErrorText500:
        return HttpResponse{500, "text/plain", "internal failure", {}};
      default:
        return HttpResponse{200, "application/json", "{not json", {}};
    }
  }

  // ---- routes ----

  HttpResponse handle(const HttpRequest& req) {
    std::lock_guard lk(mu);
    // Built before routing, while auth is filled in by route through the reference passed below.
    // The entry is added once the reply is ready, so refused and spoiled requests are logged too.
    Seen s{req.method, req.target, "", req.header("Range"), req.header("Cookie"), req.body.size(), req.chunked};
    auto r = route(req, s.auth);
    seen.push_back(std::move(s));
    // The value carries the port, so cookies set by two nodes can be told apart.
    r.headers.emplace_back("Set-Cookie", "fakenode=" + std::to_string(server->Port()) + "; Path=/");
    return r;
  }

  HttpResponse route(const HttpRequest& req, std::string& authKind) {
    std::string path = req.target.substr(0, req.target.find('?'));
    auto segs = split(path);
    // Comes before the faults, so that a fault which spoils each reply can still be cleared by a
    // request.
    if (!segs.empty() && segs[0] == "_fake") return admin(req, segs);
    if (auto f = statusFault()) return *f;
    const std::string& m = req.method;
    auto notFound = [](std::string what) { return errorReply(404, "route", "item does not exist", std::move(what)); };

    std::string lib, ioh;
    // The paths /qlibs/L/q/X/meta and /q/X/meta both lead to "meta": op is 4 in the first and 2 in
    // the second.
    size_t op = 0;  // index of the segment after the id-or-hash
    // Opening a draft has its own branch because the content may not exist yet, and resolve would
    // refuse it.
    if (segs.size() >= 4 && segs[0] == "qlibs" && segs[2] == "qid") {
      if (segs.size() != 4 || m != "POST") return notFound("no such route");
      return edit(req, segs[1], segs[3], authKind);
    }
    if (segs.size() >= 4 && segs[0] == "qlibs" && segs[2] == "q") {
      lib = segs[1], ioh = segs[3], op = 4;
    } else if (segs.size() >= 2 && segs[0] == "q") {
      ioh = segs[1], op = 2;
    } else {
      return notFound("no such route: " + path);
    }
    // Resolved before the token is checked, because the token is compared with the object's own
    // library and id, which the short /q form does not spell out. Unknown content is therefore a
    // 404 even without a token.
    auto target = resolve(ioh);
    if (!target) return notFound("unknown content " + ioh);
    if (!lib.empty() && target->obj->lib != lib) return notFound("content " + ioh + " is not in library " + lib);
    const std::string& objLib = target->obj->lib;
    const std::string qid = target->obj->qid;
    std::string what = segs.size() > op ? segs[op] : "";

    Access access = Access::Read;
    if (what == "crypt") access = Access::Crypt;
    else if (m == "POST" || m == "PUT") access = Access::Write;
    if (auto refused = authorize(req, access, objLib, qid, authKind)) return *refused;

    // A bare POST finalizes a draft and a bare PUT publishes a version. The size check keeps a
    // path with a trailing slash out.
    if (what.empty() && segs.size() == op) {
      if (m == "POST") return finalize(*target);
      if (m == "PUT") return publish(*target);
    }
    if (what == "data" && m == "POST" && segs.size() == op + 1) return addPart(req, *target);
    if (what == "data" && m == "GET" && segs.size() == op + 2) return readPart(req, *target, segs[op + 1]);
    if (what == "parts" && m == "GET" && segs.size() == op + 1) return listParts(*target);
    if (what == "meta" && m == "POST") return mergeMeta(req, *target, rest(segs, op + 1));
    if (what == "meta" && m == "GET") return readMeta(*target, rest(segs, op + 1));
    if (what == "crypt" && m == "GET") return readCrypt(*target, join(rest(segs, op + 1)));
    return notFound("no such route: " + m + " " + path);
  }

  HttpResponse edit(const HttpRequest& req, const std::string& lib, const std::string& qid, std::string& authKind) {
    auto parsedLib = id::Parse(lib);
    auto parsedQ = id::Parse(qid);
    if (!parsedLib || parsedLib->code() != id::QLib || !parsedQ || parsedQ->code() != id::Q)
      return errorReply(400, "edit content", "invalid", "bad library or content id");
    if (auto it = objects.find(qid); it != objects.end() && it->second.lib != lib)
      return errorReply(404, "edit content", "item does not exist", "content is in another library");
    if (auto refused = authorize(req, Access::Write, lib, qid, authKind)) return *refused;
    // The object is created only after the ids, the library and the token have passed, so a
    // refused request leaves nothing behind.
    auto& o = object(lib, qid);
    State st;
    // The draft starts as a copy of the latest version, so changes to it leave that version alone.
    // New content starts empty.
    if (auto t = resolve(qid); t && t->st) st = *t->st;
    format::token::Token wt;
    wt.Code = format::token::QWrite;
    // Random bytes let several drafts of one content be open together under different tokens.
    wt.Bytes = random(16);
    wt.QID = *parsedQ;
    wt.NID = nodeId;
    auto text = wt.String();
    o.drafts[text] = std::move(st);
    writeTokens[text] = qid;
    return jsonReply(201, Json{{"id", qid}, {"write_token", text}});
  }

  HttpResponse finalize(Target& t) {
    if (t.version) return errorReply(400, "finalize", "invalid", "not a draft");
    // The state is moved out first because t.st points into the draft entry erased on the next
    // line. Afterwards the write token is unknown, so finalizing again gives a 404.
    State st = std::move(*t.st);
    t.obj->drafts.erase(t.wt);
    writeTokens.erase(t.wt);
    auto hash = newVersion(*t.obj, std::move(st), false);
    return jsonReply(200, Json{{"id", t.obj->qid}, {"hash", hash}});
  }

  HttpResponse publish(Target& t) {
    if (!t.version) return errorReply(400, "publish", "invalid", "not a version");
    // Publishing a version twice is harmless: the flag is set again and the reply is the same.
    t.version->published = true;
    return jsonReply(200, Json::object());
  }

  HttpResponse addPart(const HttpRequest& req, Target& t) {
    if (t.version) return errorReply(400, "add part", "invalid", "not a draft");
    auto scheme = format::encryption::FromString(req.header("X-Content-Network-Encryption-Scheme"));
    if (!scheme) return errorReply(400, "add part", "invalid", "unknown encryption scheme");
    auto hash = newPart(req.body, *scheme);
    // Bytes added twice under one scheme are listed twice, though stored once.
    t.st->parts.push_back(hash);
    Json part = {{"hash", hash}, {"size", req.body.size()}};
    return jsonReply(200, Json{{"content", {{"id", t.obj->qid}, {"write_token", t.wt}}}, {"part", part}});
  }

  HttpResponse listParts(Target& t) {
    Json list = Json::array();
    if (t.st)
      for (auto& h : t.st->parts) list.push_back({{"hash", h}, {"size", parts[h].size()}});
    Json content = {{"id", t.obj->qid}};
    if (t.version) content["hash"] = t.version->hash;
    if (!t.wt.empty()) content["write_token"] = t.wt;
    return jsonReply(200, Json{{"content", content}, {"parts", list}});
  }

  HttpResponse readPart(const HttpRequest& req, Target& t, const std::string& phash) {
    // The part must belong to this draft or version; that another object holds its bytes is not
    // enough.
    if (!t.st || std::find(t.st->parts.begin(), t.st->parts.end(), phash) == t.st->parts.end())
      return errorReply(404, "read part", "item does not exist", "unknown part " + phash);
    const std::string& bytes = parts[phash];
    const auto size = int64_t(bytes.size());
    auto rangeText = req.header("Range");
    Fault f;
    // The fault is asked for only when there is a Range header, so plain reads do not use up an
    // IgnoreRange.
    if (rangeText.empty() || takeFault({Fault::IgnoreRange}, f))
      return {200, "application/octet-stream", bytes, {}};
    auto range = parseRange(rangeText);
    if (!range) return errorReply(400, "read part", "invalid", "bad range " + rangeText);
    auto [first, last] = *range;
    // For ten bytes, "bytes=10-" already starts past the end. An empty part refuses each range
    // this way. The normal 416 tells the size in Content-Range, the fault's 416 leaves it out.
    if (first >= size) {
      if (takeFault({Fault::NoContentRange416}, f)) return errorReply(416, "read part", "invalid", "range not satisfiable");
      return {416, "", "", {{"Content-Range", "bytes */" + std::to_string(size)}}};
    }
    if (takeFault({Fault::EmptyRange}, f))
      return {206, "application/octet-stream", "", {}};
    auto partial = [&](int64_t from, int64_t to, const std::string& body) {
      return HttpResponse{206, "application/octet-stream", body,
                          {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                 std::to_string(size)}}};
    };
    if (takeFault({Fault::StaleRange}, f)) {
      // Answers with the first half whatever was asked: bytes 0-4 of ten. The max keeps one byte
      // for a part of size 1, where half would be 0.
      const int64_t half = std::max<int64_t>(size / 2, 1);
      return partial(0, half - 1, bytes.substr(0, size_t(half)));
    }
    // The header claims one byte while the body runs to the end: for "bytes=4-5" of ten bytes it
    // says 4-4/10 and sends six.
    if (takeFault({Fault::LongRange}, f)) return partial(first, first, bytes.substr(size_t(first)));
    // An open end or one past the part is cut to the last byte: of ten bytes, "4-" and "4-99" both
    // give 4-9.
    if (last < 0 || last >= size) last = size - 1;
    return {206, "application/octet-stream", bytes.substr(size_t(first), size_t(last - first + 1)),
            {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)}}};
  }

  HttpResponse mergeMeta(const HttpRequest& req, Target& t, const std::vector<std::string>& path) {
    if (t.version) return errorReply(400, "merge meta", "invalid", "not a draft");
    auto value = Json::parse(req.body, nullptr, false);
    // Refused before the path is walked, because walking creates members and would leave traces of
    // a failed request.
    if (value.is_discarded()) return errorReply(400, "merge meta", "invalid", "body is not JSON");
    Json* at = &t.st->meta;
    for (auto& seg : path) {
      // A plain value in the way gives place to an object: with {"a":1}, writing 2 at a/b leaves
      // {"a":{"b":2}}.
      if (!at->is_object()) *at = Json::object();
      at = &(*at)[seg];
    }
    merge(*at, value);
    return {204, "", "", {}};
  }

  HttpResponse readMeta(Target& t, const std::vector<std::string>& path) {
    if (!t.st) return errorReply(404, "read meta", "item does not exist", "no version");
    const Json* at = &t.st->meta;
    for (auto& seg : path) {
      // contains comes first because operator[] on a const object needs an existing key. Arrays
      // are not entered, so a path through one gives a 404.
      if (!at->is_object() || !at->contains(seg))
        return errorReply(404, "read meta", "item does not exist", "no metadata at /" + join(path));
      at = &(*at)[seg];
    }
    return jsonReply(200, *at);
  }

  HttpResponse readCrypt(Target& t, const std::string& item) {
    // An item stored explicitly wins over a metadata member of the same name.
    auto it = t.obj->crypt.find(item);
    if (it != t.obj->crypt.end()) return {200, "application/json", it->second, {}};
    // Crypt items are kept beside the metadata: a top-level member of the version's metadata under the
    // item's name (as the administrators' tool writes a group's verifier configuration) is served too.
    if (t.st != nullptr && t.st->meta.is_object() && t.st->meta.contains(item))
      return {200, "application/json", t.st->meta[item].dump(), {}};
    return errorReply(404, "read crypt", "item does not exist", "no crypt item " + item);
  }

  // Under mu. Silence is the server's (until cleared, whatever `times` says); the other faults are answers.
  void setFault(Fault f, int times) {
    // The server is told either way, so setting any other fault also ends an earlier silence.
    server->SetFault(f == Fault::Silent ? "silent" : "none");
    fault = f == Fault::Silent ? Fault::None : f;
    faultTimes = times;
  }

  HttpResponse admin(const HttpRequest& req, const std::vector<std::string>& segs) {
    if (segs.size() >= 4 && segs[1] == "crypt" && req.method == "PUT") {
      auto it = objects.find(segs[2]);
      // The path names no library, so the object has to exist already; PutCrypt creates it when
      // needed.
      if (it == objects.end()) return errorReply(404, "admin", "item does not exist", "unknown content " + segs[2]);
      it->second.crypt[join(rest(segs, 3))] = req.body;
      return {204, "", "", {}};
    }
    if (segs.size() == 3 && segs[1] == "fault" && req.method == "PUT") {
      auto f = FaultFromName(segs[2]);
      if (!f) return errorReply(400, "admin", "invalid", "unknown fault " + segs[2]);
      setFault(*f, -1);
      return {204, "", "", {}};
    }
    if (segs.size() == 2 && segs[1] == "fault" && req.method == "DELETE") {
      setFault(Fault::None, -1);
      return {204, "", "", {}};
    }
    return errorReply(404, "admin", "item does not exist", "no such route");
  }
};

ContentNode::ContentNode(Options opts) : impl_(std::make_unique<Impl>()) {
  // The options are stored before the server is built, because the server takes its host from
  // them. The handler captures this, so it needs the node to stay at its address.
  impl_->opts = std::move(opts);
  impl_->server =
      std::make_unique<HttpServer>([this](const HttpRequest& r) { return impl_->handle(r); }, impl_->opts.host);
}

// Stops the server while impl_, which its handler uses, still exists.
ContentNode::~ContentNode() { Stop(); }

std::string ContentNode::Start() { return impl_->server->Start(impl_->opts.port); }
void ContentNode::Stop() { impl_->server->Stop(); }
uint16_t ContentNode::Port() const { return impl_->server->Port(); }
std::string ContentNode::Url() const { return "http://" + impl_->opts.host + ":" + std::to_string(Port()); }

void ContentNode::PutCrypt(const id::ID& lib, const id::ID& qid, const std::string& item, std::string value) {
  std::lock_guard lk(impl_->mu);
  impl_->object(lib.String(), qid.String()).crypt[item] = std::move(value);
}

std::string ContentNode::PutVersion(const id::ID& lib, const id::ID& qid, std::string_view metaJson,
                                   const std::vector<std::string>& parts) {
  std::lock_guard lk(impl_->mu);
  auto& o = impl_->object(lib.String(), qid.String());
  State st;
  // Throws when the text is not JSON, unlike the parse of a request body in mergeMeta.
  st.meta = Json::parse(metaJson);
  for (auto& p : parts) st.parts.push_back(impl_->newPart(p, format::encryption::None));
  // The version is published at once, without a draft or a token, so the content id can stand for
  // it immediately.
  return impl_->newVersion(o, std::move(st), true);
}

void ContentNode::SetFault(Fault f, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->setFault(f, times);
}

int ContentNode::Held() const { return impl_->server->Held(); }
// Waits without taking mu, so requests can still be handled meanwhile.
bool ContentNode::AwaitHeld(int n, std::chrono::milliseconds deadline) const {
  return impl_->server->AwaitHeld(n, deadline);
}

std::vector<ContentNode::Seen> ContentNode::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

void ContentNode::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->seen.clear();
}

// Unknown ids and objects without a version give an empty text, distinct from the "{}" of empty
// metadata. A write token works too and shows the draft.
std::string ContentNode::Meta(std::string_view hashOrQid) const {
  std::lock_guard lk(impl_->mu);
  auto t = impl_->resolve(std::string(hashOrQid));
  return t && t->st ? t->st->meta.dump() : std::string();
}

bool ContentNode::Published(std::string_view hash) const {
  std::lock_guard lk(impl_->mu);
  // resolve also accepts a content id, which then reports on the version it stands for; drafts and
  // unknown ids give false.
  auto t = impl_->resolve(std::string(hash));
  return t && t->version && t->version->published;
}

std::string ContentNode::Part(std::string_view partHash) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->parts.find(std::string(partHash));
  return it == impl_->parts.end() ? std::string() : it->second;
}

std::optional<ContentNode::Fault> FaultFromName(std::string_view name) {
  // These names are also the last segment of PUT /_fake/fault/<name>. The keys are views of string
  // literals, which last as long as the program.
  static const std::map<std::string_view, ContentNode::Fault> names = {
      {"none", ContentNode::Fault::None},
      {"302", ContentNode::Fault::Redirect302},
      {"409", ContentNode::Fault::Conflict409},
      {"204", ContentNode::Fault::NoContent204},
      {"500", ContentNode::Fault::ErrorText500},
      {"badjson", ContentNode::Fault::BadJson},
      {"ignore-range", ContentNode::Fault::IgnoreRange},
      {"empty-range", ContentNode::Fault::EmptyRange},
      {"416", ContentNode::Fault::NoContentRange416},
      {"stale-range", ContentNode::Fault::StaleRange},
      {"long-range", ContentNode::Fault::LongRange},
      {"silent", ContentNode::Fault::Silent},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace vyn::tests::fakes
