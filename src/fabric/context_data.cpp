// Context data of the daily context objects (written as gzip parts, found again by digest), the part walk
// and the reads of an object's parts and metadata.
#include <array>
#include <thread>

#include "src/contracts/build/BaseLibrary.hpp"
#include "src/fabric/bearer.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/fabric/gzip_stream.hpp"
#include "src/fabric/handler_util.hpp"
#include "src/format/encryption/encryption.hpp"

namespace vyn::fabric {

namespace cb = contracts::build;
namespace id = format::id;
namespace hash = format::hash;
using server::trans::ClientCloser;

namespace {

// The compressing task reads the caller's data in chunks of this size.
constexpr size_t kContextChunk = 1000;

std::unexpected<errors::Err> wrapped(const errors::Err& e) { return std::unexpected(errors::Err(errors::E(e))); }

// Writes the high nibble first: 0xab gives 0xab >> 4 = 10 for a, then 0xab & 15 = 11 for b. An
// empty view gives an empty text.
std::string lowerHexNoPrefix(eth::BytesView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

}  // namespace

// Stores the data as one part in the object that belongs to key and returns the part's digest,
// which ReadContextData needs together with the same key. The version hash from doObjectUpdate is
// not passed on; that result is only checked for an error.
errors::Result<eth::Hash> FabricEthHandler::WriteContextData(std::string_view key, const client::api::Reader& data) {
  auto target = ensureTargetObject("CONTEXT", key);
  if (!target) return wrapped(target.error());

  // Filled inside the edit step, which has run by the time doObjectUpdate returns, and read after
  // it.
  client::api::QPart part;
  auto version = doObjectUpdate(
      addrOf(targetLibraryId_), target->addr,
      [&](client::api::ContentApi& c) -> errors::Err {
        // The data is compressed while it is uploaded: a task beside this one writes the gzip stream into a
        // pipe whose other end is the upload's body. Closing the read end releases the task when the upload
        // ends early; the task is joined before the step returns.
        Pipe pipe;
        // Declared after the pipe, so it is destroyed, and thereby joined, before the pipe it
        // writes to.
        std::jthread task([&pipe, &data] {
          GzipWriter gz([&pipe](eth::BytesView b) { return pipe.Write(b); });
          std::array<uint8_t, kContextChunk> buf;
          for (;;) {
            auto n = data(std::span<uint8_t>(buf));
            // The error goes into the pipe in place of a plain close, which stands for the regular
            // end of the data.
            if (!n) return pipe.CloseWrite(n.error());
            // A count of 0 means the end of the data, so a reader must not return it for a mere
            // pause.
            if (*n == 0) break;
            // The count is capped at the buffer size, so a reader that reports too much cannot
            // make the view run past buf.
            if (auto err = gz.Write(eth::BytesView(buf.data(), std::min(*n, buf.size())))) return pipe.CloseWrite(err);
          }
          // Closing the writer still has to send the gzip trailer with its checksum and length, so
          // it comes before CloseWrite.
          if (auto err = gz.Close()) return pipe.CloseWrite(err);
          pipe.CloseWrite();
        });
        auto p = c.AddPartFromReader(format::encryption::None, [&pipe](std::span<uint8_t> b) { return pipe.Read(b); });
        pipe.CloseRead();
        task.join();
        if (!p) return errors::E(p.error());
        part = *p;
        return nullptr;
      },
      true);
  if (!version) return wrapped(version.error());

  auto h = hash::FromString(part.Hash);
  if (!h) return wrapped(h.error());
  // The ref can be null even without an error; code and length then fall to 0, and the length
  // alone fails the check below.
  const int code = *h ? int((*h)->Type.Code) : 0;
  const size_t len = *h ? (*h)->Digest.size() : 0;
  if (code != hash::QPart || len != eth::Hash::kLength)
    return wrapped(errors::Str("invalid part hash definition - should not happen? code '" + std::to_string(code) +
                               "', len " + std::to_string(len)));
  return eth::BytesToHash((*h)->Digest);
}

// Two lookups lead from key to data: the library's metadata maps the key to an object address, and
// that object's parts are searched for the digest. The whole compressed part is fetched before
// this returns, but it is expanded only as the caller reads, so an error in the stream may first
// appear in the returned reader.
errors::Result<client::api::Reader> FabricEthHandler::ReadContextData(std::string_view key, eth::BytesView digest) {
  eth::Bytes entry;
  {
    // The inner block ends the use of the chain client before the requests to the content node
    // begin.
    auto client = MakeClient();
    if (!client) return std::unexpected(client.error());
    ClientCloser closer(*client);
    auto lib = cb::NewBaseLibrary(addrOf(targetLibraryId_), *client);
    if (!lib) return chainFail(lib.error());
    auto v = lib->GetMeta(nullptr, bytesOf(key));
    if (v.err) return chainFail(*v.err);
    entry = std::move(v.value);
  }
  // Any other length is refused, an empty value included, since the entry has to be exactly one
  // address.
  if (entry.size() != eth::Address::kLength)
    return std::unexpected(errors::Str("invalid or missing parition address data: key '" + std::string(key) + "'"));
  const eth::Address objAddr = eth::BytesToAddress(entry);

  TokenSource token;
  if (ta_) {
    // The lambda holds copies of the IDs and a share of the authority, so it does not refer back
    // to the handler. Without an authority the source stays empty and the content carries no
    // token.
    token = [ta = ta_, sid = currentSpaceId_, lib = targetLibraryId_, qid = id::NewID(id::Q, objAddr.view())] {
      return CreateBearerToken(*ta, "read", sid, lib, qid);
    };
  }
  hash::Ref found;
  // The sizes are compared first because std::equal would read past the end of a shorter digest.
  // This visitor never stops the walk, so of several parts with an equal digest the last is taken.
  auto api = doIterateParts(addrOf(targetLibraryId_), objAddr, token, [&](const hash::Ref& h) -> errors::Err {
    if (h && eth::BytesView(h->Digest).size() == digest.size() &&
        std::equal(digest.begin(), digest.end(), h->Digest.begin()))
      found = h;
    return nullptr;
  });
  if (!api) return std::unexpected(api.error());
  if (!found)
    return std::unexpected(errors::Str("part hash not found for partition key " + std::string(key) + ", hash " +
                                       lowerHexNoPrefix(digest)));
  // Reads through the content API that the walk returned, which was made with the token, so no
  // second one is issued.
  auto bytes = readWholePart(*api, found->String(), found->Size, usageLimits_.maxPartSize);
  if (!bytes) return std::unexpected(bytes.error());
  auto gz = GzipReader::Open(std::move(*bytes));
  if (!gz) return std::unexpected(gz.error());
  // Shared ownership lets the lambda below be copied; its copies advance one and the same stream.
  std::shared_ptr<GzipReader> reader = std::move(*gz);
  return client::api::Reader([reader](std::span<uint8_t> b) { return reader->Read(b); });
}

errors::Err FabricEthHandler::IterateParts(const eth::Address& libAddr, const eth::Address& objAddr,
                                           const TokenSource& token, const PartVisitor& visitor) {
  auto api = doIterateParts(libAddr, objAddr, token, visitor);
  return api ? nullptr : api.error();
}

// Calls visitor for the parts in list order and returns the content API for further reads of the
// same object. The first error, from a hash that does not parse or from the visitor, ends the walk
// and becomes the result. A visitor should be ready for a null ref.
errors::Result<client::api::ContentApi> FabricEthHandler::doIterateParts(const eth::Address& libAddr,
                                                                        const eth::Address& objAddr,
                                                                        const TokenSource& token,
                                                                        const PartVisitor& visitor) {
  auto api = newApi();
  client::api::Content c;
  c.Q.Id = id::NewID(id::Q, objAddr.view()).String();
  c.Qlib.Id = id::NewID(id::QLib, libAddr.view()).String();
  if (token) {
    auto t = token();
    if (!t) return std::unexpected(t.error());
    c.AuthToken = std::move(*t);
  }
  auto content = api->contentApi(std::move(c), false, false, shared_from_this());
  if (!content) return std::unexpected(content.error());
  auto list = content->ListParts();
  if (!list) return std::unexpected(list.error());
  for (const auto& p : list->Parts) {
    auto h = hash::FromString(p.Hash);
    if (!h) return std::unexpected(h.error());
    if (auto err = visitor(*h)) return std::unexpected(err);
  }
  return std::move(*content);
}

std::pair<std::vector<eth::Bytes>, errors::Err> FabricEthHandler::ReadMetaData(const id::ID& libId, const id::ID& qid,
                                                                               std::string_view,
                                                                               const std::vector<std::string>& keys) {
  TokenMaker token;
  if (ta_) {
    auto t = CreateBearerPlainToken(*ta_, currentSpaceId_, libId, qid);
    if (!t) return {{}, t.error()};
    // One token text, issued above, serves the requests for all keys.
    token = [text = *t]() -> errors::Result<std::string> { return text; };
  }
  // Values line up with keys by index, and a failed read leaves its slot empty. With three keys of
  // which only the second fails, slots 0 and 2 are filled and the error is the second's; if that
  // failure is a timeout, slot 2 stays empty too.
  std::vector<eth::Bytes> values(keys.size());
  errors::Err last;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto v = GetContentMetaFromFabric(libId, qid, fabricUrl_, keys[i], "", token);
    if (v) {
      values[i] = std::move(*v);
    } else {
      // A later failure replaces an earlier one, so the caller sees the last error only.
      last = v.error();
      // A node that stopped answering is not asked for the other paths: each would wait as long again.
      if (errors::Is(last, errors::K::Timeout)) break;
    }
  }
  return {std::move(values), last};
}

errors::Result<client::api::ContentApi> FabricEthHandler::makeReadApi(const id::ID& libId, const id::ID& qid,
                                                                     std::string_view versionHash) {
  client::api::Content c;
  c.Q.Id = qid.String();
  // Names one version of the object, where doIterateParts gives the object's ID alone.
  c.Q.Hash = std::string(versionHash);
  c.Qlib.Id = targetLibraryId_.String();
  if (ta_) {
    auto t = CreateBearerToken(*ta_, "read", currentSpaceId_, libId, qid);
    if (!t) return std::unexpected(t.error());
    c.AuthToken = std::move(*t);
  }
  return newApi()->contentApi(std::move(c), false, false, shared_from_this());
}

// Holds the part to limit twice: the declared size before anything is fetched, then the bytes that
// really arrive, since the two need not agree.
errors::Result<eth::Bytes> FabricEthHandler::readWholePart(client::api::ContentApi& api, const std::string& partHash,
                                                           int64_t declared, size_t limit) {
  static const auto fail = errors::Template("read part", errors::K::Invalid);
  if (declared < 0 || uint64_t(declared) > limit)
    return std::unexpected(fail("part", partHash, "reason", "part size out of bounds", "size", declared, "limit",
                                uint64_t(limit)));
  eth::Bytes buf;
  // Reserving comes after the bounds check, so a huge declared size cannot cause a huge
  // allocation.
  buf.reserve(size_t(declared));
  auto r = api.ReadPartToWriter(partHash, [&](eth::BytesView b) -> errors::Err {
    // buf never grows past limit, so the subtraction cannot wrap, while a sum of the two sizes
    // could overflow. With limit 10 and 8 bytes held, a chunk of 3 fails because 3 > 2.
    if (b.size() > limit - buf.size())
      return fail("part", partHash, "reason", "part larger than its limit", "limit", uint64_t(limit));
    buf.insert(buf.end(), b.begin(), b.end());
    return nullptr;
  });
  if (r.err) return std::unexpected(r.err);
  return buf;
}

}  // namespace vyn::fabric
