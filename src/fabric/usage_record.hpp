#pragma once
// Usage records: one request served by a content node, as the node logs it into the tenant's daily usage
// object. A producer fills a record with the builders while the request runs, ends it (End, EndApiCall or
// EndNow) and logs AsFields as one row: the name "rec" and the record (a CBOR map keyed by the JSON names
// below), followed, when the previous-form flag is set, by the 16 flat pairs of the previous row form.
//
// JSON member names and order (members marked "omit" are left out when empty):
//   space_id, tenant_id, verb (omit), node_id, request_id (omit), start_time, end_time, duration, token,
//   client_ip, user_agent, referer, url (omit each), qihot, qid, qhash, qlib_id, sid, bytes_in, bytes_out,
//   bytes_sent, redirected, status_code, rep, files, part_store, part, transcoding, thumbnail (omit from
//   qhash on).
// Records are filled by one task at a time; nothing here locks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/errors/errors.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/format/token/token.hpp"
#include "src/utc/utc.hpp"

namespace vyn::fabric {

// The name under which a logged row carries its record.
inline constexpr std::string_view RecKey = "rec";

// Watermark kinds of an audio or video step.
namespace watermark {
inline constexpr std::string_view Text = "text";
inline constexpr std::string_view DynText = "dyn_text";
inline constexpr std::string_view Overlay = "overlay";
}  // namespace watermark

// One audio or video serving step.
struct AvUsage {
  bool Init = false;               // "init": an initialisation segment
  std::string Type;                // "type": "audio" or "video"
  std::chrono::nanoseconds Duration{0};  // "duration"
  int64_t Bitrate = 0;             // "bitrate"
  std::string Watermark;           // "watermark": one of watermark::*, or empty
  std::string PlayoutFmt;          // "play_fmt"
};

struct RecRepAv {
  int64_t SegmentsCount = 0;  // "segments_count"
  int64_t TxtWmk = 0;         // "txt_wmk" (omit)
  int64_t DynWmk = 0;         // "dyn_wmk" (omit)
  int64_t OvrWmk = 0;         // "ovr_wmk" (omit)
  int64_t Duration = 0;       // "duration", milliseconds (omit)
  int64_t Bitrate = 0;        // "bitrate" (omit)
  std::string PlayoutFmt;     // "playout_fmt"

  // Counts one step: a segment and its bitrate; for a step that is not an initialisation segment also its
  // watermark, the first playout format and its duration in whole milliseconds.
  void Add(const AvUsage& u);
  friend bool operator==(const RecRepAv&, const RecRepAv&) = default;
};

struct RecRep {
  RecRepAv AvAudio;        // "audio", always written with "rep"
  RecRepAv AvVideo;        // "video", always written with "rep"
  int64_t LinksCount = 0;  // "links_count" (omit)
  friend bool operator==(const RecRep&, const RecRep&) = default;
};

struct RecFiles {
  int64_t IngestOpCount = 0;     // "ingest_op_count" (omit)
  int64_t ServedFilesCount = 0;  // "served_files_count" (omit)
  friend bool operator==(const RecFiles&, const RecFiles&) = default;
};

struct RecPartStore {
  std::string ReqNodeId;         // "req_node_id"
  std::string Qphash;            // "qphash"
  std::string Op;                // "op"
  std::string TransportTrigger;  // "transport_trigger" (omit)
  friend bool operator==(const RecPartStore&, const RecPartStore&) = default;
};

struct RecPart {
  int64_t ReadPartsCount = 0;  // "read_parts_count" (omit)
  friend bool operator==(const RecPart&, const RecPart&) = default;
};

struct TranscodingOp {
  std::string Type;               // "type"
  int64_t CreatedAt = 0;          // "created_at"
  std::string CreationRequestId;  // "creation_request_id"
  std::string Description;        // "description"
  int64_t DestBitDepth = 0;       // "dest_bit_depth" (omit)
  int64_t DestBitrate = 0;        // "dest_bitrate" (omit)
  int64_t DestCRF = 0;            // "dest_crf" (omit)
  int64_t DestChannels = 0;       // "dest_channels" (omit)
  std::string DestCodec;          // "dest_codec"
  std::string DestCodecPreset;    // "dest_codec_preset" (omit)
  int64_t DestCount = 0;          // "dest_count"
  int64_t DestHeight = 0;         // "dest_height" (omit)
  std::string DestMediaType;      // "dest_media_type"
  std::string DestRate;           // "dest_rate" (omit)
  int64_t DestWidth = 0;          // "dest_width" (omit)
  int64_t SourceBitrate = 0;      // "source_bitrate" (omit)
  int64_t SourceChannels = 0;     // "source_channels" (omit)
  std::string SourceCodec;        // "source_codec"
  int64_t SourceCount = 0;        // "source_count"
  std::string SourceDurationRat;  // "source_duration_rat"
  int64_t SourceHeight = 0;       // "source_height" (omit)
  std::string SourceMediaType;    // "source_media_type"
  std::string SourceRate;         // "source_rate" (omit)
  int64_t SourceWidth = 0;        // "source_width" (omit)
  int64_t Progress = 0;           // "progress"
  friend bool operator==(const TranscodingOp&, const TranscodingOp&) = default;
};

struct Transcoding {
  std::vector<TranscodingOp> Ops;  // "ops" (omit when empty)
  friend bool operator==(const Transcoding&, const Transcoding&) = default;
};

struct RecRepThumbnail {
  bool Resize = false;     // "resize" (omit)
  bool Watermark = false;  // "watermark" (omit)
  friend bool operator==(const RecRepThumbnail&, const RecRepThumbnail&) = default;
};

// A parsed content reference: a content ID, with the write token or the version hash it came from.
struct QIHOT {
  format::id::ID Id;
  format::token::Ref WriteToken;  // may be null
  format::hash::Ref Hash;         // may be null
};

// Resolves a content ID (code 4), a content write token (codes 1 and 2) or a content hash (code 1).
// Errors: op "parseQihot", kind invalid, field "qhit".
errors::Result<QIHOT> parseQIHOT(std::string_view qihot);

class UsageRecord {
 public:
  std::string SpaceId;
  std::string TenantId;
  std::string Verb;
  std::string NodeId;
  std::string RequestId;
  int64_t StartTime = 0;  // milliseconds since the Unix epoch
  int64_t EndTime = 0;
  int64_t Duration = 0;   // milliseconds
  std::string Token;
  std::string ClientIp;
  std::string UserAgent;
  std::string Referer;
  std::string Url;
  std::string Qihot;
  std::string Qid;
  std::string Qhash;
  std::string QlibId;
  std::string Sid;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  uint64_t BytesSent = 0;
  bool Redirected = false;
  int64_t StatusCode = 0;
  std::optional<RecRep> Rep;
  std::optional<RecFiles> Files;
  std::optional<RecPartStore> PartStore;
  std::optional<RecPart> Part;
  std::optional<fabric::Transcoding> Transcoding;
  std::optional<RecRepThumbnail> Thumbnail;

  // Not written: the content ID resolved from the texts (GetQID).
  format::id::ID QID;

  const std::string& GetSpaceId() const { return SpaceId; }
  const std::string& GetTenantId() const { return TenantId; }
  UsageRecord& SetTenantId(std::string t) {
    TenantId = std::move(t);
    return *this;
  }
  // The ID parsed from TenantId whatever its code; empty when it does not parse.
  format::id::ID TenantID() const;
  // QID, resolved first by ParseQIHOT when still empty.
  format::id::ID GetQID();
  // Resolves QID, Qid and Qhash from Qid, then Qhash, then Qihot (each step overwrites the earlier ones);
  // texts that do not parse are ignored.
  void ParseQIHOT();
  // QlibId as a library ID (code 3); empty when it is empty or does not parse.
  format::id::ID GetQlib() const;
  // The audio (video) duration of "rep"; zero without it.
  std::chrono::nanoseconds Audio() const;
  std::chrono::nanoseconds Video() const;

  bool IsPrev() const { return prev_; }
  UsageRecord& SetPrev(bool p) {
    prev_ = p;
    return *this;
  }

  // EndTime = now, Duration = EndTime - StartTime.
  UsageRecord& EndNow();
  // Ends the record: times as EndNow with `now`, the status, bytes in, bytes out (0 when negative), and bytes
  // sent (the bytes out just set when it is 0).
  UsageRecord& End(const utc::UTC& now, int64_t status, uint64_t bytesIn, int64_t bytesOut, int64_t bytesSent);
  UsageRecord& EndApiCall(int64_t status, uint64_t bytesIn, int64_t bytesOut, int64_t bytesSent);
  // Counts an audio or video step ("rep" made present, previous form set; other types count nothing).
  UsageRecord& ServeAV(const AvUsage& u);
  UsageRecord& AddRepLink(const errors::Err& err);
  UsageRecord& SetThumbnail(bool resize, bool watermark);
  UsageRecord& AddFilesIn(int64_t count);
  UsageRecord& AddFilesOut(int64_t count);
  UsageRecord& SetPartRead(int64_t count);
  UsageRecord& SetPartStore(const format::id::ID& node, std::string partHash, std::string op, std::string trigger);
  UsageRecord& AddTranscoding(const TranscodingOp& op);

  // The log row: "rec" and the record, then with the previous-form flag the 16 flat pairs ("tenant",
  // "node", "request", "token", "client_ip", "user_agent", "referer", "url", "duration", "start_time",
  // "end_time", "bytes_len", "id", "hash", "audio", "video"); 2 or 34 elements.
  errors::List AsFields() const;
  // The 16-member previous-form row; its six numbers are unsigned 64-bit values.
  errors::Map AsPreviousMap() const;

  // The JSON text; "error marshalling usage record: <error>" when it cannot be written.
  std::string String() const;
  void toJson(nlohmann::ordered_json& out) const;
  // Fills the record from JSON (names matched exactly, else without regard to letter case; unknown names
  // ignored; absent members kept). A JSON or type error is returned; the record may then be partly filled.
  errors::Err UnmarshalJSON(std::string_view json);
  // The same from a decoded map: any integer or float fits a number member (a float loses its fraction, a
  // negative value for an unsigned member is an error), only text a text member, only a boolean a flag.
  errors::Err Decode(const errors::Map& m);

  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;

 private:
  bool prev_ = false;
};

}  // namespace vyn::fabric
