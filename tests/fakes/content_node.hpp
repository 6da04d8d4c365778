#pragma once
// A fake content node on a loopback port: the content-node HTTP API as the system uses it, with objects,
// drafts, versions, parts, metadata and crypt items kept in memory, real verification of bearer tokens, and
// switchable faults. Tests start one in-process; a person starts one with the vyn-fake-content-node program
// (build/bin/vyn-fake-content-node --port 8008 [--kms 0x<address>] [--no-auth]).
//
// Routes (<lib> "ilib..." text, <qid> "iq__...", <wt> a write token, <hash> a version hash, <ioh> any of
// hash, write token or qid, <phash> a part hash):
//   POST /qlibs/<lib>/qid/<qid>            open a draft of the object (made on first use): 201 {"id","write_token"}
//   POST /qlibs/<lib>/q/<wt>               finalize the draft into a version: 200 {"id","hash"}
//   PUT  /qlibs/<lib>/q/<hash>             publish the version: 200
//   POST /qlibs/<lib>/q/<wt>/data          add a part (body in any transfer encoding; the header
//                                          X-Content-Network-Encryption-Scheme names "none" or "cgck"):
//                                          200 {"content":{..},"part":{"hash","size"}}
//   POST /qlibs/<lib>/q/<wt>/meta[/<path>] merge a JSON value into the draft's metadata: 204
//   GET  /qlibs/<lib>/q/<ioh>/parts        200 {"content":{..},"parts":[{"hash","size"}..]}
//   GET  /qlibs/<lib>/q/<ioh>/data/<phash> the part; "Range: bytes=a-b" gives 206 with Content-Range, a range
//                                          from the end or past it 416 with "Content-Range: bytes */<size>"
//   GET  /qlibs/<lib>/q/<qid>/meta/<path>, /q/<hash>/meta/<path>    a metadata value as JSON (404 if none)
//   GET  /qlibs/<lib>/q/<qid>/crypt/<item>, /q/<hash>/crypt/<item>  a crypt item's bytes (404 if none)
//        (an item not put by PutCrypt is read from the top-level metadata member of that name)
// A qid names its latest published version (else its latest version). Admin routes for use by hand:
//   PUT /_fake/crypt/<qid>/<item> (body: the item), PUT /_fake/fault/<name>, DELETE /_fake/fault.
//
// Bearer tokens ("Authorization: Bearer <token>"), both kinds verified:
//   legacy tokens (Base64 JSON "." Base64 signature): the signature must recover "addr"; writes need a
//     "tx_id"; "qlib_id" must be the library of the path. Not accepted for crypt items.
//   access tokens (the signed "a..." texts): a valid signature, by the trusted KMS address when one is
//     configured (else by the token's own address); a state-channel token must not have expired; a content
//     or library it names must be the one asked for; crypt items need the grant "read-crypt", writes
//     "update" or "create".
// Every reply sets the cookie "fakenode=<port>"; requests show the cookies they carried.
// Without a token a request is refused (401) unless the node runs without authentication; a refused
// token gives 403. Error bodies are error lists {"errors":[...]}.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eth/common/address.hpp"
#include "src/format/id/id.hpp"

namespace vyn::tests::fakes {

class ContentNode {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;                       // 0: a free port
    std::optional<eth::Address> trustedKms;  // signer required of access tokens
    bool requireAuth = true;                 // refuse requests without a bearer token
  };

  // Switchable faults. Status faults answer every API request while set; range faults only part reads.
  enum class Fault {
    None,
    Redirect302,        // 302 to /moved
    Conflict409,        // 409 with an error list of one error
    NoContent204,       // 204 without body
    ErrorText500,       // 500 with a plain-text body (not JSON)
    BadJson,            // 200 labelled JSON whose body is not JSON
    IgnoreRange,        // part reads answer 200 with the whole part
    EmptyRange,         // part reads answer 206 without bytes
    NoContentRange416,  // a range past the end gives 416 without Content-Range
    StaleRange,         // part reads answer 206 with the first half of the part, whatever range was asked
    LongRange,          // part reads answer 206 with the rest of the part, the Content-Range naming one byte
    Silent,             // no request is answered until cleared (HttpServer::SetFault), the admin routes excepted
  };

  // A request as the node saw it.
  struct Seen {
    std::string method;
    std::string target;
    std::string auth;  // "legacy", "access" or "" (none)
    std::string range;
    std::string cookie;
    size_t bodySize = 0;
    bool chunked = false;
  };

  explicit ContentNode(Options opts);
  ContentNode() : ContentNode(Options{}) {}
  ~ContentNode();
  ContentNode(const ContentNode&) = delete;
  ContentNode& operator=(const ContentNode&) = delete;

  // Starts listening; the error text when the port cannot be bound.
  std::string Start();
  void Stop();
  uint16_t Port() const;
  std::string Url() const;  // "http://127.0.0.1:<port>"

  // ---- seeding ----
  // A crypt item of the object (made when absent), served for the object and every version of it.
  void PutCrypt(const format::id::ID& lib, const format::id::ID& qid, const std::string& item, std::string value);
  // A published version of the object with the metadata (a JSON object text) and parts; its hash text.
  std::string PutVersion(const format::id::ID& lib, const format::id::ID& qid, std::string_view metaJson,
                         const std::vector<std::string>& parts = {});

  // ---- faults ----
  // Sets a fault for the next `times` requests it applies to (-1: until cleared).
  void SetFault(Fault f, int times = -1);
  void ClearFaults() { SetFault(Fault::None); }

  // Requests held unanswered now (the Silent fault), and a wait until n are.
  int Held() const;
  bool AwaitHeld(int n, std::chrono::milliseconds deadline) const;

  // ---- observation ----
  std::vector<Seen> Requests() const;
  void ClearRequests();
  // The metadata of a version, or of the object's latest version (JSON text; "" when unknown).
  std::string Meta(std::string_view hashOrQid) const;
  // Whether the version is published.
  bool Published(std::string_view hash) const;
  // The bytes of a part ("" when unknown).
  std::string Part(std::string_view partHash) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a fault name: "302", "409", "204", "500", "badjson", "ignore-range", "empty-range", "416", "stale-range",
// "long-range", "silent", "none".
std::optional<ContentNode::Fault> FaultFromName(std::string_view name);

}  // namespace vyn::tests::fakes
