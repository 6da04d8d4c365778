#pragma once
// The content-node client beyond single reads: opening a content object for editing, uploading parts,
// merging metadata, finalizing and publishing a version, listing parts and reading a part in byte ranges.
// The chain steps a node wants to see are asked of an EthHandler; their transaction hashes travel to the
// node in signed legacy tokens (EthAuthToken) as bearer tokens.
//
// An edit: EditContent, contentApi with the returned handle, any number of MergeMeta and AddPartFromReader,
// then FinalizeContent (publishing or not). A read: contentApi with a handle that holds a token (or none:
// AccessContent makes one), then ListParts and ReadPartToWriter.
//
// An AuthenticatedApi and the ContentApi made from it are used by one task at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "src/client/api/http_client.hpp"
#include "src/client/api/rest_api.hpp"
#include "src/client/api/types.hpp"
#include "src/client/auth/eth_auth_token.hpp"
#include "src/errors/errors.hpp"
#include "src/format/encryption/encryption.hpp"
#include "src/format/id/id.hpp"

namespace vyn::client::api {

// Size of the byte ranges in which parts are read.
inline constexpr std::int64_t kReadRangeSize = 2 * 1024 * 1024;

class ContentApi;

class AuthenticatedApi {
 public:
  AuthenticatedApi(std::shared_ptr<const FabricApi> fabric, std::shared_ptr<EthHandler> ch, format::id::ID qSpaceId,
                   bool bcValidate = false)
      : fabric_(std::move(fabric)), ch_(std::move(ch)), qSpaceId_(std::move(qSpaceId)), bcValidate_(bcValidate) {}

  // A legacy token for the library: the handler's address, the space and the library; not signed.
  errors::Result<auth::EthAuthToken> makeAuthToken(const format::id::ID& lib);
  // That token with the transaction hash, signed by the handler, as bearer text.
  errors::Result<std::string> MakeEncodedAuthToken(const format::id::ID& lib, const eth::Hash& txh);
  // Opens the object for an update on the chain and asks the node for a draft.
  errors::Result<Content> EditContent(const format::id::ID& lib, const format::id::ID& qid);
  // Gives the handle a token unless it has one: from a transaction that opens the object for writing, or
  // one that requests read access; the transaction hash is kept per object for this api's life.
  errors::Err aquireContentToken(Content& c, bool forWrite, bool reencrypt);
  errors::Result<ContentApi> contentApi(Content c, bool forWrite, bool reencrypt, std::shared_ptr<EthHandler> ec);

  const std::shared_ptr<const FabricApi>& fabric() const { return fabric_; }
  bool bcValidate() const { return bcValidate_; }

 private:
  std::shared_ptr<const FabricApi> fabric_;
  std::shared_ptr<EthHandler> ch_;
  format::id::ID qSpaceId_;
  bool bcValidate_ = false;
  std::map<std::string, eth::Hash> access_;
  std::map<std::string, eth::Hash> update_;
};

// What a ranged read delivered: the bytes written to the sink, and the error that stopped it (none at the
// end of the part).
struct ReadResult {
  std::int64_t n = 0;
  errors::Err err;
};

class ContentApi {
 public:
  ContentApi(std::shared_ptr<const FabricApi> fabric, Content c, std::shared_ptr<EthHandler> ec)
      : fabric_(std::move(fabric)), c_(std::move(c)), ec_(std::move(ec)) {}

  const Content& content() const { return c_; }

  // Finalizes the draft into a version; with publish, commits it through the handler (or, without one,
  // publishes it on the node). The returned handle holds the version and no token.
  errors::Result<Content> FinalizeContent(bool publish);
  // Publishes the finalized version on the node (status 200 or 202).
  errors::Result<Content> CommitAndPublishContent();
  // Uploads a part of the draft, streamed as it comes (chunked).
  errors::Result<QPart> AddPartFromReader(format::encryption::Scheme scheme, const Reader& source);
  // Merges a JSON value into the draft's metadata at the path ("/" or "" is the root).
  errors::Err MergeMeta(std::string_view path, std::string_view jsonValue);
  errors::Result<QPartList> ListParts();
  // Reads the part into the sink in ranges of kReadRangeSize until the node says the part has ended (a 206
  // or 416 reply whose Content-Range total the offset has reached). A node that ignores the range (200)
  // delivers the whole part at the first request and ends the read; one that answers 200 later, or a range
  // without bytes before the end, fails it rather than loop or lose bytes. A 206 reply must carry the range
  // asked for: its Content-Range starts at the offset and spans exactly the bytes of its body (at most
  // kReadRangeSize); any other fails the read rather than put wrong bytes at that offset.
  ReadResult ReadPartToWriter(std::string_view partHash, const Writer& sink);

  // One range: the reply, and the request's error beside it.
  struct RangeReply {
    HttpResponse resp;
    errors::Err err;
  };
  RangeReply readPart(std::string_view ioh, std::string_view partHash, std::int64_t off, std::int64_t size);

 private:
  std::string qPath() const;  // "/qlibs/<library>/q/"

  std::shared_ptr<const FabricApi> fabric_;
  Content c_;
  std::shared_ptr<EthHandler> ec_;
};

}  // namespace vyn::client::api
