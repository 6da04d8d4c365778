/*
 * Carries out edits and reads of content objects as REST calls to a content node, using tokens
 * that name a chain transaction. AuthenticatedApi gets the transaction hash from the handler,
 * signs it into a token and puts that in the handle; ContentApi then works on its own copy of the
 * handle. The write calls need a draft's write token, and finalizing stores the version's hash in
 * that copy, which ends its life as a draft. Part reads loop over byte ranges and check each
 * partial reply before the sink gets its bytes.
 */
#include "src/client/api/content_api.hpp"

#include <charconv>

#include "src/format/hash/hash.hpp"
#include "src/log/log.hpp"

namespace vyn::client::api {
namespace {

template <class T>
Decoder into(T& out) {
  // The decoder holds a reference, so out must outlive the request that uses it.
  return [&out](std::string_view body) { return FromJSON(body, out); };
}

// The total after the "/" of a Content-Range header ("bytes 0-99/1000", "bytes */1000").
std::optional<std::int64_t> rangeTotal(const HttpResponse& r) {
  auto cr = r.header("Content-Range");
  auto slash = cr.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string_view t = std::string_view(cr).substr(slash + 1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // All text after the slash must be the number: "1000" gives 1000, while "*" or "10x" gives no
  // total.
  if (ec != std::errc() || p != t.data() + t.size() || v < 0) return std::nullopt;
  return v;
}

// The first and last byte of a Content-Range header ("bytes 0-99/1000"); none for "bytes */1000" or a
// header that does not parse.
std::optional<std::pair<std::int64_t, std::int64_t>> rangeSpan(const HttpResponse& r) {
  auto cr = r.header("Content-Range");
  std::string_view t(cr);
  if (!t.starts_with("bytes ")) return std::nullopt;
  t.remove_prefix(6);
  auto slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  t = t.substr(0, slash);
  auto dash = t.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::int64_t first = 0, last = 0;
  // "bytes 0-99/1000" has been cut to "0-99" with the dash at index 1, so first is 0 and last 99;
  // each number must fill its side of the dash.
  auto a = std::from_chars(t.data(), t.data() + dash, first);
  auto b = std::from_chars(t.data() + dash + 1, t.data() + t.size(), last);
  if (a.ec != std::errc() || a.ptr != t.data() + dash || b.ec != std::errc() || b.ptr != t.data() + t.size() ||
      first < 0 || last < first)
    return std::nullopt;
  return std::pair{first, last};
}

}  // namespace

errors::Result<auth::EthAuthToken> AuthenticatedApi::makeAuthToken(const format::id::ID& lib) {
  auto addr = ch_->AccountAddress();
  if (!addr) return std::unexpected(addr.error());
  auth::EthAuthToken t;
  t.QSpaceID = qSpaceId_;
  t.QLibID = lib;
  t.WithEthAddr(*addr);
  return t;
}

errors::Result<std::string> AuthenticatedApi::MakeEncodedAuthToken(const format::id::ID& lib, const eth::Hash& txh) {
  auto t = makeAuthToken(lib);
  if (!t) return std::unexpected(t.error());
  // The hash goes in before the signing, so that the signature is made over a token that already
  // has it.
  t->WithTxID(txh.hex());
  auto ch = ch_;
  if (auto err = t->SignWithFunc([ch](eth::BytesView h) { return ch->SignFunc(h); })) return std::unexpected(err);
  return t->ToBearer();
}

errors::Result<Content> AuthenticatedApi::EditContent(const format::id::ID& lib, const format::id::ID& qid) {
  auto txh = ch_->UpdateContent(qid);
  if (!txh) return std::unexpected(txh.error());
  auto token = MakeEncodedAuthToken(lib, *txh);
  if (!token) return std::unexpected(token.error());
  Q q;
  auto resp = fabric_->rest->PostAsJson("/qlibs/" + lib.String() + "/qid/" + qid.String(), std::nullopt, *token, into(q));
  if (!resp) return std::unexpected(resp.error());
  return Content{q, QLib{lib.String()}, *token};
}

errors::Err AuthenticatedApi::aquireContentToken(Content& c, bool forWrite, bool reencrypt) {
  if (!c.AuthToken.empty()) return nullptr;
  auto lib = format::id::Parse(c.Qlib.Id);
  if (!lib) return lib.error();
  auto qid = format::id::Parse(c.Q.Id);
  if (!qid) return qid.error();
  // Separate caches keep the hash of a read-access transaction from being used for a write, and
  // the reverse.
  auto& cache = forWrite ? update_ : access_;
  const std::string key = qid->String();
  eth::Hash txh;
  if (auto it = cache.find(key); it != cache.end()) {
    txh = it->second;
  } else {
    auto h = forWrite ? ch_->UpdateContent(*qid) : ch_->AccessContent(*qid, reencrypt);
    if (!h) return h.error();
    txh = *h;
    // Only a successful hash is kept, so a failed transaction is tried again at the next call.
    cache[key] = txh;
  }
  auto token = MakeEncodedAuthToken(*lib, txh);
  if (!token) return token.error();
  c.AuthToken = std::move(*token);
  return nullptr;
}

errors::Result<ContentApi> AuthenticatedApi::contentApi(Content c, bool forWrite, bool reencrypt,
                                                        std::shared_ptr<EthHandler> ec) {
  if (auto err = aquireContentToken(c, forWrite, reencrypt)) return std::unexpected(err);
  return ContentApi(fabric_, std::move(c), std::move(ec));
}

std::string ContentApi::qPath() const { return "/qlibs/" + c_.Qlib.Id + "/q/"; }

errors::Result<Content> ContentApi::FinalizeContent(bool publish) {
  if (auto err = c_.CheckContentDraft()) return std::unexpected(err);
  Q q;
  auto resp = fabric_->rest->PostAsJson(qPath() + c_.Q.WriteToken, std::nullopt, c_.AuthToken, into(q));
  if (!resp) return std::unexpected(resp.error());
  // CommitAndPublishContent takes its target from c_ and refuses a draft, so the hash must be
  // stored before publishing. It also makes a second FinalizeContent on this object fail as "not a
  // draft".
  c_.Q.Hash = q.Hash;
  if (publish && ec_) {
    auto h = format::hash::FromString(q.Hash);
    if (!h) return std::unexpected(h.error());
    auto qid = c_.Q.ID();
    if (!qid) return std::unexpected(qid.error());
    log::Get("").Info("committing content", "qhash", q.Hash);
    // If this fails, the node has already finalized the version: the caller gets the error, while
    // c_ keeps the hash.
    if (auto tx = ec_->CommitContent(*qid, *h); !tx) return std::unexpected(tx.error());
  } else if (publish) {
    if (auto r = CommitAndPublishContent(); !r) return std::unexpected(r.error());
  }
  return Content{q, c_.Qlib, ""};
}

errors::Result<Content> ContentApi::CommitAndPublishContent() {
  auto target = c_.EnsureFinalized();
  if (!target) return std::unexpected(target.error());
  auto resp = fabric_->rest->submit(false, qPath() + *target, "", "", std::nullopt, nullptr, c_.AuthToken, nullptr,
                                    {200, 202});
  if (!resp) return std::unexpected(resp.error());
  return c_;
}

errors::Result<QPart> ContentApi::AddPartFromReader(format::encryption::Scheme scheme, const Reader& source) {
  if (auto err = c_.CheckContentDraft()) return std::unexpected(err);
  QPartInfo info;
  auto resp = fabric_->rest->PostAsBinary(qPath() + c_.Q.WriteToken + "/data", scheme.String(), source, c_.AuthToken,
                                          into(info));
  if (!resp) return std::unexpected(resp.error());
  return info.Part;
}

errors::Err ContentApi::MergeMeta(std::string_view path, std::string_view jsonValue) {
  if (auto err = c_.CheckContentDraft()) return err;
  std::string p(path);
  if (p == "/") p.clear();
  // "a/b" gains a leading slash, giving "/meta/a/b". The test for an empty path keeps the root
  // from becoming "/" and the URL from ending in "/meta/".
  if (!p.empty() && p[0] != '/') p = "/" + p;
  auto resp = fabric_->rest->PostAsJson(qPath() + c_.Q.WriteToken + "/meta" + p, std::string(jsonValue),
                                        c_.AuthToken, nullptr);
  return resp ? nullptr : resp.error();
}

errors::Result<QPartList> ContentApi::ListParts() {
  QPartList list;
  auto resp = fabric_->rest->Get(qPath() + c_.ioh() + "/parts", "application/json", c_.AuthToken, {}, into(list), {});
  if (!resp) return std::unexpected(resp.error());
  return list;
}

ContentApi::RangeReply ContentApi::readPart(std::string_view ioh, std::string_view partHash, std::int64_t off,
                                            std::int64_t size) {
  HttpRequest req;
  req.method = "GET";
  req.url = fabric_->rest->url + "/qlibs/" + c_.Qlib.Id + "/q/" + std::string(ioh) + "/data/" + std::string(partHash);
  // Byte ranges include their last byte, hence the - 1: offset 0 and size 2097152 ask for
  // bytes=0-2097151.
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/octet-stream"},
                 {"Range", "bytes=" + std::to_string(off) + "-" + std::to_string(off + size - 1)}};
  if (!c_.AuthToken.empty()) req.headers.emplace_back("Authorization", "Bearer " + c_.AuthToken);
  RangeReply out;
  // 416 is not an accepted status, so it comes back as an error; passing &out.resp keeps the
  // reply's status and headers for the caller even then.
  auto resp = fabric_->rest->exchange(std::move(req), nullptr, {200, 206}, &out.resp);
  if (resp)
    out.resp = std::move(*resp);
  else
    out.err = resp.error();
  return out;
}

ReadResult ContentApi::ReadPartToWriter(std::string_view partHash, const Writer& sink) {
  static const auto fail = errors::Template("read part", errors::K::IO);
  const std::string ioh = c_.ioh();
  // off is both the next offset and the count of bytes the sink has accepted. A 3 MiB part gives
  // 2097152 bytes at 0 and 1048576 at 2097152; the request at 3145728 then finds the total reached
  // and ends the read.
  std::int64_t off = 0;
  for (;;) {
    auto r = readPart(ioh, partHash, off, kReadRangeSize);
    // This must come before the check of r.err, because a normal end can be a 416, which carries
    // an error. An empty part ends here at once, with off 0 and total 0.
    if (r.resp.status == 206 || r.resp.status == 416) {
      if (auto total = rangeTotal(r.resp); total && off >= *total) return {off, nullptr};
    }
    if (r.err) return {off, r.err};
    if (r.resp.status == 200) {
      // The node ignored the range: the reply is the whole part, usable only as the first one.
      if (off != 0)
        return {off, fail("reason", "content node ignored the byte range", "part", std::string(partHash), "offset", off)};
      if (auto err = sink(eth::asBytes(r.resp.body))) return {off, err};
      return {std::int64_t(r.resp.body.size()), nullptr};
    }
    if (r.resp.body.empty())
      return {off, fail("reason", "content node returned no bytes", "part", std::string(partHash), "offset", off)};
    // The bytes must be the ones asked for: a range that starts elsewhere, or a body of another length than
    // its range, would put wrong bytes at this offset.
    const auto span = rangeSpan(r.resp);
    // The last byte is inclusive, so 0-3 spans 3 - 0 + 1 = 4 bytes. A reply shorter than the range
    // asked for is accepted if it is consistent; at offset 4 the span 0-3 is refused.
    if (!span || span->first != off || span->second - span->first + 1 != std::int64_t(r.resp.body.size()) ||
        std::int64_t(r.resp.body.size()) > kReadRangeSize)
      return {off, fail("reason", "content node answered another byte range", "part", std::string(partHash), "offset",
                        off, "content range", r.resp.header("Content-Range"), "bytes",
                        std::uint64_t(r.resp.body.size()))};
    if (auto err = sink(eth::asBytes(r.resp.body))) return {off, err};
    // Advances by what came, not by what was asked, so the next request starts right after a short
    // reply.
    off += std::int64_t(r.resp.body.size());
  }
}

}  // namespace vyn::client::api
